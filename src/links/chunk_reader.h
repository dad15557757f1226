#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/byte_string.h"
#include "platform/chunk_buffer.h"
#include "service/command_table.h"

namespace drennik {

// A busy or proceed answer of the PBX, which the whole chunk then stands for.
enum class PbxAnswer { kNone, kBusy, kProceed };

// The control traffic of one chunk received from a PBX.
struct ChunkControl {
  PbxAnswer answer = PbxAnswer::kNone;
  bool initRsp = false;    // an INIT_RSP was cut out
  bool keepAlive = false;  // a keep-alive request was cut out: answer once
};

// What one chunk asks of the data-arrival handler.
struct ChunkReading : ChunkControl {
  // The bytes left once every INIT_RSP and keep-alive request is cut out,
  // and cut out again from what the cuts join; the whole chunk when none
  // was. Empty when something was cut and what is left is only CR and LF
  // bytes and frames 00 08 of keep-alives whose text was cut: what framed
  // control messages is no ticket. Meaningless for a busy or proceed answer.
  ByteString tickets;
};

// Cuts the INIT_RSP and keep-alive requests out of a chunk (TCP joins what
// the PBX wrote close together, tickets included), leftmost first, then
// looks for a busy or a proceed answer in the pieces the cuts leave, each on
// its own: bytes that meet only across a cut are no answer. The joined
// pieces are cut again until they hold no INIT_RSP or keep-alive request. A chunk that is
// only the letter S, U or P is that answer. A command configured empty
// matches nothing. Reads against one command table, which must outlive it.
class ChunkReader {
 public:
  explicit ChunkReader(const CommandTable& commands);

  ChunkReading read(std::string_view chunk) const;
  // The same reading in place, for the data-arrival handler: the cut-out
  // messages are taken out of `chunk`, which then holds the bytes left. A
  // chunk with nothing cut out is only read.
  ChunkControl readInPlace(ChunkBuffer& chunk) const;

 private:
  // A byte string searched for by its least common byte: memchr runs to the
  // next place of that byte, and only there is the rest compared. Text
  // without control bytes, the bulk of every ticket, then costs one fast
  // pass per such byte, however many commands begin with it.
  struct Finder {
    std::string_view bytes;  // empty: finds nothing
    std::size_t probeAt = 0;
    std::size_t memo = 0;  // the finders of one probe byte share their memo
  };
  struct Scan;

  template <typename OnPiece>
  ChunkControl scan(std::string_view chunk, bool answers, OnPiece&& onPiece) const;
  // The whole reading on data[0, size), which keeps the bytes left.
  ChunkControl cutInPlace(char* data, std::size_t& size) const;
  Finder finderOf(std::string_view bytes);

  // The probe bytes, one memo each; before the finders, which fill them.
  std::array<unsigned char, 6> memoBytes_{};
  std::size_t memos_ = 0;
  // INIT_RSP, the configured TEST_REQ, the bare text TEST_REQ.
  std::array<Finder, 3> cuts_;
  Finder proceed_;
  std::array<Finder, 2> busy_;
};

// One chunk read once against `commands`; see ChunkReader.
ChunkReading readChunk(const ByteString& chunk, const CommandTable& commands);

}  // namespace drennik
