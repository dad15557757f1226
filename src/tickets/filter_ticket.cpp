#include "tickets/filter_ticket.h"

#include <array>
#include <cstring>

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

Column columnOf(std::int16_t mode, bool removeZero) {
  if (mode == 1) return Column::kMode1;
  if (mode == 2) return Column::kMode2;
  return removeZero ? Column::kFlagOn : Column::kFlagOff;
}

constexpr std::size_t kBlock = 64;

// Whether a block holds a byte that the column changes: plain compares over
// a fixed count, which the compiler turns into vector instructions, so that
// a ticket needing no change costs a fraction of a copy.
bool blockChanges(const unsigned char* block, Column column) {
  unsigned char changes = 0;
  if (column == Column::kFlagOn) {
    for (std::size_t i = 0; i < kBlock; ++i) changes |= block[i] == 0;
  } else {
    for (std::size_t i = 0; i < kBlock; ++i) {
      const unsigned char c = block[i];
      changes |= (c >= 128) | ((c < 32) & (c != '\n') & (c != '\r'));
    }
  }
  return changes != 0;
}

}  // namespace

std::size_t FilterTicketInPlace(char* bytes, std::size_t size, std::int16_t mode, bool removeZero) {
  const Column column = columnOf(mode, removeZero);
  if (column == Column::kFlagOff) return size;
  const ByteMap& map = column == Column::kMode1   ? kMode1
                       : column == Column::kMode2 ? kMode2
                                                  : kFlagOn;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t from = 0;
  std::size_t kept = 0;
  while (from < size) {
    if (size - from >= kBlock && !blockChanges(in + from, column)) {
      // A block with nothing to change moves whole, once anything before it
      // was removed.
      if (kept != from) std::memmove(bytes + kept, bytes + from, kBlock);
      kept += kBlock;
      from += kBlock;
      continue;
    }
    // Every byte is written and the end advances only past the ones that
    // stay: no branch per byte.
    const std::size_t end = size - from >= kBlock ? from + kBlock : size;
    for (; from < end; ++from) {
      const unsigned char c = in[from];
      bytes[kept] = map.becomes[c];
      kept += map.stays[c];
    }
  }
  return kept;
}

ByteString FilterTicket(const ByteString& chunk, std::int16_t mode, bool removeZero) {
  ByteString result(chunk);
  result.resize(FilterTicketInPlace(result.data(), result.size(), mode, removeZero));
  return result;
}

}  // namespace drennik
