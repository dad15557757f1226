/*
 * Splits a chunk into control messages and the bytes between them in one pass from left to right.
 * readChunk remembers the next place of each cut term, takes the leftmost, and hands the piece
 * before it to takePiece, which looks for answers in that piece and appends it to the tickets. The
 * joined tickets are not searched again, so a command formed across a cut stays in them.
 */
#include "links/chunk_classifier.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace drennik {

namespace {

const ByteString kBareKeepAlive = "TEST_REQ";

bool pieceContains(std::string_view piece, const ByteString& term) {
  // find() reports an empty term at position 0, which would make every piece an answer.
  return !term.empty() && piece.find(term) != std::string_view::npos;
}

}  // namespace

ChunkReading readChunk(const ByteString& chunk, const CommandTable& commands) {
  const ByteString& initRsp = commands["INIT_RSP"];
  const std::array<const ByteString*, 3> cuts{&initRsp, &commands["TEST_REQ"], &kBareKeepAlive};
  const ByteString& proceed = commands["OnConnect_Response1"];
  const ByteString& busy2 = commands["OnConnect_Response2"];
  const ByteString& busy3 = commands["OnConnect_Response3"];

  ChunkReading reading;
  bool busy = chunk == "S" || chunk == "U";
  bool proceeds = chunk == "P";
  const auto takePiece = [&](std::string_view piece) {
    busy = busy || pieceContains(piece, busy2) || pieceContains(piece, busy3);
    proceeds = proceeds || pieceContains(piece, proceed);
    reading.tickets.append(piece);
  };

  // One pass: the next place of each term is looked up again only once the
  // cut has passed it.
  constexpr auto kNone = ByteString::npos;
  std::array<std::size_t, 3> next{};
  for (std::size_t term = 0; term < cuts.size(); ++term) {
    // An empty term would be found without moving `from` forward, and the loop below would not
    // end.
    next[term] = cuts[term]->empty() ? kNone : chunk.find(*cuts[term]);
  }
  const std::string_view bytes(chunk);
  std::size_t from = 0;
  for (;;) {
    std::size_t pick = cuts.size();
    for (std::size_t term = 0; term < cuts.size(); ++term) {
      if (next[term] == kNone) continue;
      // Leftmost; of two at one place, the longer.
      if (pick == cuts.size() || next[term] < next[pick] ||
          (next[term] == next[pick] && cuts[term]->size() > cuts[pick]->size())) {
        pick = term;
      }
    }
    if (pick == cuts.size()) break;
    takePiece(bytes.substr(from, next[pick] - from));
    from = next[pick] + cuts[pick]->size();
    if (cuts[pick] == &initRsp) {
      reading.initRsp = true;
    } else {
      reading.keepAlive = true;
    }
    for (std::size_t term = 0; term < cuts.size(); ++term) {
      // For 00 08 TEST_REQ, the framed command is found at 0 and the bare text at 2. Cutting the
      // first moves `from` to 10, so place 2 is stale; kept, it would make next[pick] - from wrap
      // around.
      if (next[term] != kNone && next[term] < from) next[term] = chunk.find(*cuts[term], from);
    }
  }
  // After a cut at the very end `from` equals the chunk size, which substr accepts, giving an
  // empty piece.
  takePiece(bytes.substr(from));

  // Busy wins when the pieces hold both answers.
  if (busy) {
    reading.answer = PbxAnswer::kBusy;
  } else if (proceeds) {
    reading.answer = PbxAnswer::kProceed;
  }
  return reading;
}

}  // namespace drennik
