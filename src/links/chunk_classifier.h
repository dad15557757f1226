#pragma once

#include "platform/byte_string.h"
#include "service/command_table.h"

namespace drennik {

// What one chunk received from a PBX is, by the first test that holds.
enum class ChunkClass { kBusy, kProceed, kInitRsp, kKeepAlive, kTicket };

// "Contains" holds for an empty term whenever the chunk is not empty.
bool containsBytes(const ByteString& chunk, const ByteString& term);

// The five tests in their order: busy, proceed, INIT_RSP, keep-alive, ticket.
ChunkClass classifyChunk(const ByteString& chunk, const CommandTable& commands);

// The INIT_RSP and keep-alive tests alone; kTicket when neither holds.
ChunkClass classifyControl(const ByteString& chunk, const CommandTable& commands);

// Removes every occurrence of a non-empty term; true when any was removed.
bool removeAll(ByteString& chunk, const ByteString& term);

}  // namespace drennik
