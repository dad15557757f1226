#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_string.h"

namespace drennik {

// Cleans a ticket's bytes by the filter mode (eliminate_nonascii) and the
// remove-zero flag (eliminate_0). One pass; never longer than the chunk.
ByteString FilterTicket(const ByteString& chunk, std::int16_t mode, bool removeZero);

// The same filter in place: the bytes that stay move to the front, and the
// count of them is returned. Bytes that need no change are only read.
std::size_t FilterTicketInPlace(char* bytes, std::size_t size, std::int16_t mode, bool removeZero);

// A way of running FilterTicketInPlace, each giving the same bytes.
struct FilterPath {
  const char* name;
  std::size_t (*filter)(char* bytes, std::size_t size, std::int16_t mode, bool removeZero);
};

// The ways this processor can run, the one FilterTicketInPlace takes first;
// for the tests and benchmarks that hold each against the others.
std::vector<FilterPath> FilterPaths();

}  // namespace drennik
