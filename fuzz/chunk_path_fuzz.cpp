// The chunk path (cut-out, classification, filter) against what is known of
// the stream it reads. A stream of tickets holding no command bytes gets
// INIT_RSP and keep-alive requests spliced in at places the input chooses,
// and is cut into chunks at places the input chooses. Each chunk then stores
// exactly its ticket bytes (with the fragments of requests that a cut split,
// which no one can tell from tickets), filtered, and is answered when a
// keep-alive request arrived whole in it. Tickets never join across a cut
// into a command (the stream is skipped when they would), so the second
// cut of what the first leaves finds nothing here.
//
// What the Part's own tests make of some chunks is taken as given: a chunk
// of the single byte S or U is a busy answer, one of P a proceed answer. An
// INIT_RSP is never split: it ends in 00 01, so its tail before a ticket
// that begins with P, S or U is a proceed or busy answer by those tests,
// which no cut-out can tell apart.
//
// Inputs below 2 bytes, or whose first byte is odd, read arbitrary bytes
// with commands taken from the input instead, and check only that nothing
// breaks and that the cut-out never adds bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "links/chunk_reader.h"
#include "service/command_table.h"
#include "tickets/filter_ticket.h"

using namespace drennik;

namespace {

const ByteString kInitRsp("\x00\x03\x01\x00\x01", 5);
const ByteString kTestReq = ByteString("\x00\x08", 2) + "TEST_REQ";

CommandTable defaultCommands() {
  CommandTable commands;
  commands.add("OnConnect", ByteString("\x00\x01\x53", 3));
  commands.add("OnConnect_Response1", ByteString("\x00\x01\x50", 3));
  commands.add("OnConnect_Response2", ByteString("\x00\x01\x53", 3));
  commands.add("OnConnect_Response3", ByteString("\x00\x01\x55", 3));
  commands.add("INIT_REQ", ByteString("\x00\x02\x00\x00", 4));
  commands.add("INIT_RSP", kInitRsp);
  commands.add("TEST_REQ", kTestReq);
  commands.add("TEST_RSP", ByteString("\x00\x08", 2) + "TEST_RSP");
  return commands;
}

// The filter as its table says, byte by byte.
ByteString referenceFilter(const ByteString& bytes, int mode, bool removeZero) {
  ByteString out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (mode == 1 || mode == 2) {
      if (byte < 32 && byte != '\r' && byte != '\n') continue;
      if (byte >= 128) {
        if (mode == 2) out += ' ';
        continue;
      }
    } else if (removeZero && byte == 0) {
      continue;
    }
    out += c;
  }
  return out;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

enum class Kind { kTicket, kInitRsp, kKeepAlive };

// One byte of the stream and what it belongs to.
struct Labelled {
  char byte;
  Kind kind;
  std::size_t command;  // which spliced command (kInitRsp, kKeepAlive)
  std::size_t offset;   // within that command
};

void arbitraryChunk(Input& input) {
  CommandTable commands;
  for (const char* name : {"OnConnect", "OnConnect_Response1", "OnConnect_Response2",
                           "OnConnect_Response3", "INIT_REQ", "INIT_RSP", "TEST_REQ", "TEST_RSP"}) {
    ByteString bytes;
    for (std::uint8_t length = input.next() % 6; length > 0; --length) {
      bytes += static_cast<char>(input.next());
    }
    commands.add(name, bytes);
  }
  ByteString chunk;
  while (!input.empty()) chunk += static_cast<char>(input.next());
  const ChunkReading reading = readChunk(chunk, commands);
  FUZZ_CHECK(reading.tickets.size() <= chunk.size());
  if (!reading.initRsp && !reading.keepAlive) FUZZ_CHECK(reading.tickets == chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::uint8_t shape = input.next();
  if (size < 2 || shape % 2 == 1) {
    arbitraryChunk(input);
    return 0;
  }
  const int mode = (shape >> 1) % 3;  // 0: no filter mode, 1, 2
  const bool removeZero = (shape >> 3) % 2 == 1;

  // The stream: tickets of any bytes but 00 (every command byte string
  // holds one, bar the bare text TEST_REQ), commands spliced between them.
  std::vector<Labelled> stream;
  ByteString tickets;
  std::size_t commands = 0;
  while (!input.empty() && stream.size() < 4096) {
    const std::uint8_t op = input.next();
    if (op % 8 == 0 || op % 8 == 1) {
      const ByteString& command = op % 8 == 0 ? kInitRsp : kTestReq;
      const Kind kind = op % 8 == 0 ? Kind::kInitRsp : Kind::kKeepAlive;
      for (std::size_t offset = 0; offset < command.size(); ++offset) {
        stream.push_back({command[offset], kind, commands, offset});
      }
      ++commands;
      continue;
    }
    for (std::uint8_t length = op / 8 % 16 + 1; length > 0 && !input.empty(); --length) {
      char byte = static_cast<char>(input.next());
      if (byte == '\0') byte = '0';
      stream.push_back({byte, Kind::kTicket, 0, 0});
      tickets += byte;
    }
  }
  if (tickets.find("TEST_REQ") != ByteString::npos) return 0;  // that stream holds a command

  // Chunk ends: after each stretch, the length taken from the input again
  // from its start, but never inside an INIT_RSP.
  const CommandTable table = defaultCommands();
  std::size_t from = 0;
  std::size_t cutByte = 0;
  while (from < stream.size()) {
    std::size_t end = from + 1 + data[cutByte++ % size] % 24;
    if (end > stream.size()) end = stream.size();
    while (end < stream.size() && stream[end].kind == Kind::kInitRsp && stream[end].offset > 0) {
      ++end;
    }

    ByteString chunk;
    ByteString expected;
    bool wholeKeepAlive = false;
    bool wholeInitRsp = false;
    for (std::size_t at = from; at < end;) {
      const Labelled& first = stream[at];
      if (first.kind == Kind::kTicket) {
        chunk += first.byte;
        expected += first.byte;
        ++at;
        continue;
      }
      // The part of one command that lies in this chunk.
      ByteString part;
      std::size_t stop = at;
      while (stop < end && stream[stop].kind == first.kind &&
             stream[stop].command == first.command) {
        part += stream[stop++].byte;
      }
      chunk += part;
      const std::size_t length = first.kind == Kind::kInitRsp ? kInitRsp.size() : kTestReq.size();
      if (part.size() == length) {
        (first.kind == Kind::kInitRsp ? wholeInitRsp : wholeKeepAlive) = true;
      } else if (first.kind == Kind::kKeepAlive && stop - at >= 8 && first.offset <= 2 &&
                 first.offset + part.size() == length) {
        // The tail of a split request that still holds the text TEST_REQ:
        // that text is a keep-alive request by itself.
        wholeKeepAlive = true;
        expected += part.substr(0, part.size() - 8);
      } else {
        expected += part;
      }
      at = stop;
    }

    // Line ends and bare keep-alive frames, all that a cut left, are no
    // ticket.
    ByteString lineEndsOnly = expected;
    // Each frame as a line end: removing it could join two new ones.
    for (std::size_t frame = 0;
         (frame = lineEndsOnly.find(ByteString("\x00\x08", 2), frame)) != ByteString::npos;) {
      lineEndsOnly.replace(frame, 2, "\r");
    }
    if ((wholeKeepAlive || wholeInitRsp) &&
        lineEndsOnly.find_first_not_of("\r\n") == ByteString::npos) {
      expected.clear();
    }

    const ChunkReading reading = readChunk(chunk, table);
    if (chunk == "S" || chunk == "U") {
      FUZZ_CHECK(reading.answer == PbxAnswer::kBusy);
    } else if (chunk == "P") {
      FUZZ_CHECK(reading.answer == PbxAnswer::kProceed);
    } else {
      FUZZ_CHECK(reading.answer == PbxAnswer::kNone);
      FUZZ_CHECK(reading.keepAlive == wholeKeepAlive);
      FUZZ_CHECK(reading.initRsp == wholeInitRsp);
      const ByteString reference = referenceFilter(expected, mode, removeZero);
      FUZZ_CHECK(FilterTicket(reading.tickets, static_cast<std::int16_t>(mode), removeZero) ==
                 reference);
      // Every way the filter can run on this processor, not only the one taken.
      for (const FilterPath& path : FilterPaths()) {
        ByteString filtered = reading.tickets;
        filtered.resize(path.filter(filtered.data(), filtered.size(),
                                    static_cast<std::int16_t>(mode), removeZero));
        FUZZ_CHECK(filtered == reference);
      }
    }
    from = end;
  }
  return 0;
}
