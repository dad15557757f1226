// DecodeCommand on any text: it decodes or refuses with invalid_argument,
// and what it decodes comes back unchanged from the hex-only notation of its
// bytes and from one quoted literal holding them (when they hold no quote).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/decode_command.h"

using namespace drennik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ByteString bytes;
  try {
    bytes = DecodeCommand(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::size_t quotes = 0;
  for (const char c : text) quotes += c == '"';
  FUZZ_CHECK(!text.empty() && quotes % 2 == 0);
  FUZZ_CHECK(bytes.size() <= text.size());

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  if (!hex.empty()) FUZZ_CHECK(DecodeCommand(hex) == bytes);
  if (bytes.find('"') == ByteString::npos) FUZZ_CHECK(DecodeCommand("\"" + bytes + "\"") == bytes);
  return 0;
}
