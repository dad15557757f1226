/*
 * Checks the balance of the quotes first, then walks from quote to quote, switching between hex
 * and literal pieces.
 */
#include "service/decode_command.h"

#include <stdexcept>

#include "service/hex_codec.h"

namespace drennik {

ByteString DecodeCommand(std::string_view text) {
  // An empty text has no piece at all; otherwise k quotes give k + 1 pieces.
  std::size_t pieces = 0;
  if (!text.empty()) {
    pieces = 1;
    for (char c : text) pieces += c == '"' ? 1 : 0;
  }
  // Two quotes make three pieces, an odd number, and pass.
  if (pieces % 2 == 0) throw std::invalid_argument("Unclosed quotation marks");

  ByteString bytes;
  bool literal = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t quote = text.find('"', start);
    const std::string_view piece = text.substr(
        start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    if (literal) {
      bytes += piece;
    } else {
      // A text that begins or ends with a quote hands the decoder an empty piece there.
      bytes += HexCodec::decode(piece);
    }
    if (quote == std::string_view::npos) break;
    start = quote + 1;
    literal = !literal;
  }
  return bytes;
}

}  // namespace drennik
