#pragma once

#include <string_view>

#include "platform/byte_string.h"

namespace drennik {

// A command value in the command notation: hex pieces and "quoted" literal
// pieces, alternating, hex first. Throws std::invalid_argument
// "Unclosed quotation marks" on an odd number of quotes or an empty text,
// and passes on the failures of HexCodec.
ByteString DecodeCommand(std::string_view text);

}  // namespace drennik
