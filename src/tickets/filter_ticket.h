#pragma once

#include <cstdint>

#include "platform/byte_string.h"

namespace drennik {

// Cleans a ticket's bytes by the filter mode (eliminate_nonascii) and the
// remove-zero flag (eliminate_0). One pass; never longer than the chunk.
ByteString FilterTicket(const ByteString& chunk, std::int16_t mode, bool removeZero);

}  // namespace drennik
