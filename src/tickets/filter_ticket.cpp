#include "tickets/filter_ticket.h"

#include <array>

namespace drennik {

namespace {

// For each byte value: the byte it becomes and whether it stays at all.
struct ByteMap {
  std::array<char, 256> becomes{};
  std::array<unsigned char, 256> stays{};
};

enum class Column { kMode1, kMode2, kFlagOn, kFlagOff };

constexpr ByteMap makeMap(Column column) {
  ByteMap map;
  for (int value = 0; value < 256; ++value) {
    const auto at = static_cast<std::size_t>(value);
    bool stays = true;
    char becomes = static_cast<char>(value);
    if (column == Column::kMode1 || column == Column::kMode2) {
      // Line breaks survive, so a ticket keeps its lines.
      if (value < 32 && value != 10 && value != 13) stays = false;
      if (value >= 128) {
        if (column == Column::kMode1) stays = false;
        becomes = ' ';
      }
    } else if (column == Column::kFlagOn && value == 0) {
      stays = false;
    }
    map.becomes[at] = becomes;
    map.stays[at] = stays ? 1 : 0;
  }
  return map;
}

constexpr ByteMap kMode1 = makeMap(Column::kMode1);
constexpr ByteMap kMode2 = makeMap(Column::kMode2);
constexpr ByteMap kFlagOn = makeMap(Column::kFlagOn);
constexpr ByteMap kFlagOff = makeMap(Column::kFlagOff);

}  // namespace

ByteString FilterTicket(const ByteString& chunk, std::int16_t mode, bool removeZero) {
  const ByteMap& map = mode == 1 ? kMode1 : mode == 2 ? kMode2 : removeZero ? kFlagOn : kFlagOff;
  ByteString result(chunk.size(), '\0');
  std::size_t kept = 0;
  // Every byte is written and the end advances only past the ones that stay:
  // one pass with no branch per byte.
  for (const char c : chunk) {
    const auto at = static_cast<unsigned char>(c);
    result[kept] = map.becomes[at];
    kept += map.stays[at];
  }
  result.resize(kept);
  return result;
}

}  // namespace drennik
