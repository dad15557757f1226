#pragma once

#include "platform/byte_string.h"
#include "service/command_table.h"

namespace drennik {

// A busy or proceed answer of the PBX, which the whole chunk then stands for.
enum class PbxAnswer { kNone, kBusy, kProceed };

// What one chunk received from a PBX asks of the data-arrival handler.
struct ChunkReading {
  PbxAnswer answer = PbxAnswer::kNone;
  bool initRsp = false;    // an INIT_RSP was cut out
  bool keepAlive = false;  // a keep-alive request was cut out: answer once
  // The bytes left once every INIT_RSP and keep-alive request is cut out;
  // the whole chunk when none was. Meaningless for a busy or proceed answer.
  ByteString tickets;
};

// Cuts the INIT_RSP and keep-alive requests out of the chunk (TCP joins what
// the PBX wrote close together, tickets included), leftmost first, then
// looks for a busy or a proceed answer in the pieces the cuts leave, each on
// its own: bytes that meet only across a cut are no answer. A chunk that is
// only the letter S, U or P is that answer. A command configured empty
// matches nothing.
ChunkReading readChunk(const ByteString& chunk, const CommandTable& commands);

}  // namespace drennik
