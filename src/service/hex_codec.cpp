/*
 * Turns hex text into bytes and back, with upper-case pairs set apart by blanks on the way out;
 * decode takes no blanks, so it refuses what encode writes for two or more bytes.
 */
#include "service/hex_codec.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace drennik {

namespace {

// Returns -1 for a character that is no hex digit, which decode tests before it computes with the
// result.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A character as a message shows it: printable ones quoted, others by code.
std::string describe(char c) {
  const auto code = static_cast<unsigned char>(c);
  char buffer[16];
  if (code >= 0x20 && code < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", c);
  } else {
    std::snprintf(buffer, sizeof buffer, "0x%02X", code);
  }
  return buffer;
}

}  // namespace

ByteString HexCodec::decode(std::string_view hex) {
  // The whole text is checked before a byte is built, and digits before the count: "1G3" is
  // reported for its G at position 2, not for its odd length.
  for (std::size_t at = 0; at < hex.size(); ++at) {
    if (nibble(hex[at]) < 0) {
      throw std::invalid_argument("Not a hexadecimal digit: " + describe(hex[at]) +
                                  " at position " + std::to_string(at + 1) + " of \"" +
                                  std::string(hex) + "\"");
    }
  }
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("Odd number of hexadecimal digits (" + std::to_string(hex.size()) +
                                ") in \"" + std::string(hex) + "\": each byte takes two");
  }
  ByteString bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    // Both digits exist and are valid by now: "4a" gives 4 * 16 + 10 = 0x4A.
    bytes += static_cast<char>(nibble(hex[at]) * 16 + nibble(hex[at + 1]));
  }
  return bytes;
}

std::string HexCodec::encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Unsigned, because a negative char would index outside kDigits after the shift.
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (at > 0) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace drennik
