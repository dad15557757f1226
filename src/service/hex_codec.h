#pragma once

#include <string>
#include <string_view>

#include "platform/byte_string.h"

namespace drennik {

// Converts between hexadecimal text and byte strings.
class HexCodec {
 public:
  // Two digits per byte, high four bits first, either letter case; empty in,
  // empty out. Throws std::invalid_argument on an odd digit count or a
  // character that is not a hex digit, saying which and where.
  static ByteString decode(std::string_view hex);
  // Two upper-case digits per byte, separated by single blanks.
  static std::string encode(std::string_view bytes);
};

}  // namespace drennik
