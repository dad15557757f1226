#include "links/chunk_classifier.h"

namespace drennik {

namespace {

const ByteString kBareKeepAlive = "TEST_REQ";

}  // namespace

bool containsBytes(const ByteString& chunk, const ByteString& term) {
  return !chunk.empty() && chunk.find(term) != ByteString::npos;
}

ChunkClass classifyControl(const ByteString& chunk, const CommandTable& commands) {
  if (containsBytes(chunk, commands["INIT_RSP"])) return ChunkClass::kInitRsp;
  if (containsBytes(chunk, kBareKeepAlive) || containsBytes(chunk, commands["TEST_REQ"])) {
    return ChunkClass::kKeepAlive;
  }
  return ChunkClass::kTicket;
}

ChunkClass classifyChunk(const ByteString& chunk, const CommandTable& commands) {
  if (chunk == "S" || chunk == "U" || containsBytes(chunk, commands["OnConnect_Response2"]) ||
      containsBytes(chunk, commands["OnConnect_Response3"])) {
    return ChunkClass::kBusy;
  }
  if (chunk == "P" || containsBytes(chunk, commands["OnConnect_Response1"])) {
    return ChunkClass::kProceed;
  }
  return classifyControl(chunk, commands);
}

bool removeAll(ByteString& chunk, const ByteString& term) {
  if (term.empty()) return false;
  ByteString kept;
  kept.reserve(chunk.size());
  std::size_t from = 0;
  bool removed = false;
  for (auto at = chunk.find(term); at != ByteString::npos; at = chunk.find(term, from)) {
    kept.append(chunk, from, at - from);
    from = at + term.size();
    removed = true;
  }
  if (!removed) return false;
  kept.append(chunk, from);
  chunk.swap(kept);
  return true;
}

}  // namespace drennik
