// The chunk reader's fast search against the plain one it stands for:
// every cut, piece and answer the same, on chunks made of command bytes
// and their fragments, so that matches meet, overlap and straddle cuts.

#include "links/chunk_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace drennik {
namespace {

// The cut-out as it reads: string searches from the start of the chunk and
// of each piece, no shortcut, again on what each pass leaves.
ChunkReading plainReading(const ByteString& chunk, const CommandTable& commands) {
  const std::array<ByteString, 3> cuts{commands["INIT_RSP"], commands["TEST_REQ"], "TEST_REQ"};
  const auto contains = [](const ByteString& piece, const ByteString& term) {
    return !term.empty() && piece.find(term) != ByteString::npos;
  };
  ChunkReading reading;
  bool busy = chunk == "S" || chunk == "U";
  bool proceeds = chunk == "P";
  ByteString left = chunk;
  for (bool first = true;; first = false) {
    ByteString pieces;
    bool cutAny = false;
    const auto takePiece = [&](const ByteString& piece) {
      if (first) {
        busy = busy || contains(piece, commands["OnConnect_Response2"]) ||
               contains(piece, commands["OnConnect_Response3"]);
        proceeds = proceeds || contains(piece, commands["OnConnect_Response1"]);
      }
      pieces += piece;
    };
    std::size_t from = 0;
    for (;;) {
      std::size_t at = ByteString::npos;
      std::size_t pick = 0;
      for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
        if (cuts[cut].empty()) continue;
        const std::size_t found = left.find(cuts[cut], from);
        if (found == ByteString::npos) continue;
        if (at == ByteString::npos || found < at ||
            (found == at && cuts[cut].size() > cuts[pick].size())) {
          at = found;
          pick = cut;
        }
      }
      if (at == ByteString::npos) break;
      takePiece(left.substr(from, at - from));
      (pick == 0 ? reading.initRsp : reading.keepAlive) = true;
      cutAny = true;
      from = at + cuts[pick].size();
    }
    takePiece(left.substr(from));
    left = pieces;
    if (!cutAny) break;
  }
  ByteString lineEndsOnly = left;
  // Each frame as a line end: removing it could join two new ones.
  for (std::size_t frame = 0;
       (frame = lineEndsOnly.find(ByteString("\x00\x08", 2), frame)) != ByteString::npos;) {
    lineEndsOnly.replace(frame, 2, "\r");
  }
  const bool residue = lineEndsOnly.find_first_not_of("\r\n") == ByteString::npos;
  if ((reading.initRsp || reading.keepAlive) && residue) left.clear();
  reading.tickets = left;
  reading.answer = busy ? PbxAnswer::kBusy : proceeds ? PbxAnswer::kProceed : PbxAnswer::kNone;
  return reading;
}

class Random {
 public:
  explicit Random(unsigned seed) : engine_(seed) {}
  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }
  char byteOf(const std::string& alphabet) { return alphabet[below(alphabet.size())]; }

 private:
  std::mt19937 engine_;
};

// Few distinct bytes, so that commands and chunks share many of them.
const std::string kAlphabet("\x00\x01\x03\x08\r\nPSU_TEQRx", 15);

CommandTable randomCommands(Random& random) {
  CommandTable commands;
  for (const char* name : {"OnConnect_Response1", "OnConnect_Response2", "OnConnect_Response3",
                           "INIT_RSP", "TEST_REQ"}) {
    ByteString bytes;
    // Now and then empty, which matches nothing.
    for (std::size_t length = random.below(6); length > 0; --length) {
      bytes += random.byteOf(kAlphabet);
    }
    commands.add(name, bytes);
  }
  return commands;
}

// Ticket text with commands and pieces of commands put in, or without.
ByteString randomChunk(Random& random, const CommandTable& commands) {
  const bool textOnly = random.below(5) == 0;
  const std::array<ByteString, 6> parts{commands["OnConnect_Response1"],
                                        commands["OnConnect_Response2"],
                                        commands["OnConnect_Response3"],
                                        commands["INIT_RSP"],
                                        commands["TEST_REQ"],
                                        "TEST_REQ"};
  ByteString chunk;
  // Short chunks now and then, which a cut may leave with line ends only.
  const std::size_t draw = random.below(4);
  const std::size_t length = draw == 0 ? 400 : draw == 1 ? 6 : 40;
  while (chunk.size() < length) {
    if (textOnly) {
      chunk += static_cast<char>('a' + random.below(26));
    } else if (random.below(4) == 0) {
      const ByteString& part = parts[random.below(parts.size())];
      const std::size_t begin = random.below(3) == 0 ? random.below(part.size() + 1) : 0;
      chunk += part.substr(begin);
    } else if (random.below(2) == 0) {
      chunk += random.byteOf(kAlphabet);
    } else {
      chunk += static_cast<char>('a' + random.below(26));
    }
  }
  return chunk;
}

TEST(ChunkReader, ReadsEveryChunkAsThePlainSearchDoes) {
  Random random(20240305);
  for (int table = 0; table < 300; ++table) {
    const CommandTable commands = randomCommands(random);
    const ChunkReader reader(commands);
    for (int draw = 0; draw < 60; ++draw) {
      const ByteString chunk = randomChunk(random, commands);
      const ChunkReading expected = plainReading(chunk, commands);
      const ChunkReading got = reader.read(chunk);
      ASSERT_EQ(got.answer, expected.answer) << testing::PrintToString(chunk);
      ASSERT_EQ(got.initRsp, expected.initRsp) << testing::PrintToString(chunk);
      ASSERT_EQ(got.keepAlive, expected.keepAlive) << testing::PrintToString(chunk);
      ASSERT_EQ(got.tickets, expected.tickets) << testing::PrintToString(chunk);

      ChunkBuffer buffer;
      buffer.assign(chunk);
      const ChunkControl control = reader.readInPlace(buffer);
      ASSERT_EQ(control.answer, expected.answer);
      ASSERT_EQ(control.keepAlive, expected.keepAlive);
      ASSERT_EQ(buffer.view(), expected.tickets) << testing::PrintToString(chunk);
    }
  }
}

}  // namespace
}  // namespace drennik
