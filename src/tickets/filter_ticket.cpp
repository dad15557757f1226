#include "tickets/filter_ticket.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The 64-byte path needs GCC's or clang's per-function targets, and a stack
// that is realigned for 64-byte spills, which mingw-w64's GCC does not do.
#if defined(__SSE2__) && defined(__GNUC__) && !defined(_WIN32)
#define DRENNIK_FILTER_AVX512 1
#include <immintrin.h>
#endif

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

const ByteMap& mapOf(Column column) {
  return column == Column::kMode1 ? kMode1 : column == Column::kMode2 ? kMode2 : kFlagOn;
}

constexpr std::size_t kBlock = 64;

// Every byte is written and the end advances only past the ones that stay:
// no branch per byte.
std::size_t byTable(char* bytes, std::size_t from, std::size_t end, std::size_t kept,
                    const ByteMap& map) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  for (; from < end; ++from) {
    const unsigned char c = in[from];
    bytes[kept] = map.becomes[c];
    kept += map.stays[c];
  }
  return kept;
}

// Whether a block holds a byte that the column changes: plain compares over
// a fixed count, which the compiler turns into vector instructions. For
// processors without SSE2, and as the reference the others are held to.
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

std::size_t filterPortable(char* bytes, std::size_t size, Column column) {
  const ByteMap& map = mapOf(column);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t from = 0;
  std::size_t kept = 0;
  for (; size - from >= kBlock; from += kBlock) {
    if (blockChanges(in + from, column)) {
      kept = byTable(bytes, from, from + kBlock, kept, map);
      continue;
    }
    // A block with nothing to change moves whole, once anything before it
    // was removed.
    if (kept != from) std::memmove(bytes + kept, bytes + from, kBlock);
    kept += kBlock;
  }
  return byTable(bytes, from, size, kept, map);
}

#if defined(__SSE2__)

// The bytes that modes 1 and 2 change: a signed compare puts 128-255 below
// 32 together with the control bytes.
inline __m128i controlOrHigh(__m128i c) {
  const __m128i low = _mm_cmplt_epi8(c, _mm_set1_epi8(32));
  const __m128i breaks =
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\r')));
  return _mm_andnot_si128(breaks, low);
}

// Whether the block holds a byte that the column changes. One signed compare
// a group finds every byte below 32 or above 127; line breaks, the only ones
// of those that stay as they are, are looked for only then.
inline bool blockChanges(const __m128i (&c)[4], Column column) {
  if (column == Column::kFlagOn) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c[0], zero), _mm_cmpeq_epi8(c[1], zero)),
                     _mm_or_si128(_mm_cmpeq_epi8(c[2], zero), _mm_cmpeq_epi8(c[3], zero)));
    return _mm_movemask_epi8(any) != 0;
  }
  const __m128i bound = _mm_set1_epi8(32);
  const __m128i any =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(c[0], bound), _mm_cmplt_epi8(c[1], bound)),
                   _mm_or_si128(_mm_cmplt_epi8(c[2], bound), _mm_cmplt_epi8(c[3], bound)));
  if (_mm_movemask_epi8(any) == 0) return false;
  const __m128i all = _mm_or_si128(_mm_or_si128(controlOrHigh(c[0]), controlOrHigh(c[1])),
                                   _mm_or_si128(controlOrHigh(c[2]), controlOrHigh(c[3])));
  return _mm_movemask_epi8(all) != 0;
}

// Turns the group's bytes into what they become, and gives the mask of the
// ones that stay.
inline unsigned transform(__m128i& c, Column column) {
  __m128i removed;
  if (column == Column::kFlagOn) {
    removed = _mm_cmpeq_epi8(c, _mm_setzero_si128());
  } else {
    if (column == Column::kMode2) {
      const __m128i high = _mm_cmplt_epi8(c, _mm_setzero_si128());
      c = _mm_or_si128(_mm_andnot_si128(high, c), _mm_and_si128(high, _mm_set1_epi8(' ')));
    }
    removed = controlOrHigh(c);
  }
  return ~static_cast<unsigned>(_mm_movemask_epi8(removed)) & 0xFFFFU;
}

// For each position in a group, the mask of the bytes before it; the one
// past the end keeps the whole group.
struct Below {
  alignas(16) std::array<std::array<unsigned char, 16>, 17> masks{};
  std::array<unsigned char, 256> ones{};
};

constexpr Below makeBelow() {
  Below below;
  for (std::size_t at = 0; at <= 16; ++at) {
    for (std::size_t i = 0; i < at; ++i) below.masks[at][i] = 0xFF;
  }
  for (std::size_t value = 0; value < 256; ++value) {
    for (std::size_t bits = value; bits != 0; bits >>= 1) below.ones[value] += bits & 1U;
  }
  return below;
}

constexpr Below kBelow = makeBelow();

// Takes out the lowest removed byte, letting the bytes above it down by one;
// with none left, the group stays as it is. No branch: a group with a
// changed byte or two is the common case, and how many is unforeseeable.
inline __m128i removeLowest(__m128i c, unsigned& removed) {
  const auto at = static_cast<unsigned>(__builtin_ctz(removed | 0x10000U));
  const __m128i below = _mm_load_si128(reinterpret_cast<const __m128i*>(kBelow.masks[at].data()));
  removed = (removed >> 1) & (~0U << at);
  return _mm_or_si128(_mm_and_si128(below, c), _mm_andnot_si128(below, _mm_srli_si128(c, 1)));
}

// Writes the group's bytes that stay at `out`; the store is of all sixteen
// bytes, never past the group's own place, which is already read.
inline char* compact16(char* out, __m128i c, unsigned stays) {
  unsigned removed = ~stays & 0xFFFFU;
  const unsigned count = 16U - kBelow.ones[removed & 0xFFU] - kBelow.ones[removed >> 8];
  c = removeLowest(c, removed);
  c = removeLowest(c, removed);
  while (removed != 0) c = removeLowest(c, removed);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
  return out + count;
}

std::size_t filterSse2(char* bytes, std::size_t size, Column column) {
  std::size_t from = 0;
  char* out = bytes;
  for (; size - from >= kBlock; from += kBlock) {
    const auto* in = reinterpret_cast<const __m128i*>(bytes + from);
    __m128i c[4] = {_mm_loadu_si128(in), _mm_loadu_si128(in + 1), _mm_loadu_si128(in + 2),
                    _mm_loadu_si128(in + 3)};
    if (!blockChanges(c, column)) {
      // A block with nothing to change moves whole, once anything before it
      // was removed.
      if (out != bytes + from) {
        for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, c[i]);
      }
      out += kBlock;
      continue;
    }
    for (__m128i& group : c) {
      const unsigned stays = transform(group, column);
      out = compact16(out, group, stays);
    }
  }
  return byTable(bytes, from, size, static_cast<std::size_t>(out - bytes), mapOf(column));
}

#endif

#if defined(DRENNIK_FILTER_AVX512)

// A block at a time, the last part block by masks: the bytes that stay are
// gathered in a register and stored at once, with no step per changed byte.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt"))) std::size_t filterAvx512(
    char* bytes, std::size_t size, Column column) {
  const __m512i space = _mm512_set1_epi8(' ');
  const __m512i bound = _mm512_set1_epi8(32);
  const __m512i lineFeed = _mm512_set1_epi8('\n');
  const __m512i carriageReturn = _mm512_set1_epi8('\r');
  std::size_t from = 0;
  std::size_t kept = 0;
  while (from < size) {
    const std::size_t left = size - from;
    const bool whole = left >= kBlock;
    const __mmask64 inside = whole ? ~__mmask64{0} : _bzhi_u64(~0ULL, left);
    __m512i c =
        whole ? _mm512_loadu_si512(bytes + from) : _mm512_maskz_loadu_epi8(inside, bytes + from);
    // The bytes the column changes, and of those the ones it removes.
    __mmask64 changed;
    __mmask64 removed;
    if (column == Column::kFlagOn) {
      changed = removed = _mm512_cmpeq_epi8_mask(c, _mm512_setzero_si512()) & inside;
    } else {
      // One signed compare finds every byte below 32 or above 127; line
      // breaks, the only ones of those that stay as they are, are looked
      // for only then.
      changed = removed = _mm512_cmplt_epi8_mask(c, bound);
      if (changed != 0) {
        changed &=
            ~(_mm512_cmpeq_epi8_mask(c, lineFeed) | _mm512_cmpeq_epi8_mask(c, carriageReturn));
        removed = changed;
        if (column == Column::kMode2) {
          const __mmask64 high = _mm512_movepi8_mask(c);
          c = _mm512_mask_blend_epi8(high, c, space);
          removed &= ~high;
        }
      }
    }
    if (changed == 0 && whole) {
      if (kept != from) _mm512_storeu_si512(bytes + kept, c);
      kept += kBlock;
    } else {
      const __mmask64 stays = ~removed & inside;
      const auto count = static_cast<std::size_t>(_mm_popcnt_u64(stays));
      _mm512_mask_storeu_epi8(bytes + kept, _bzhi_u64(~0ULL, count),
                              _mm512_maskz_compress_epi8(stays, c));
      kept += count;
    }
    from += whole ? kBlock : left;
  }
  return kept;
}

#endif

using Filter = std::size_t (*)(char*, std::size_t, Column);

template <Filter filter>
std::size_t byMode(char* bytes, std::size_t size, std::int16_t mode, bool removeZero) {
  const Column column = columnOf(mode, removeZero);
  return column == Column::kFlagOff ? size : filter(bytes, size, column);
}

std::vector<FilterPath> runnablePaths() {
  std::vector<FilterPath> paths;
#if defined(DRENNIK_FILTER_AVX512)
  // Zen 4 and Ice Lake onwards; the check also covers the system's saving of
  // the wide registers.
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")) {
    paths.push_back({"avx512", byMode<filterAvx512>});
  }
#endif
#if defined(__SSE2__)
  paths.push_back({"sse2", byMode<filterSse2>});
#endif
  paths.push_back({"portable", byMode<filterPortable>});
  return paths;
}

}  // namespace

std::vector<FilterPath> FilterPaths() { return runnablePaths(); }

std::size_t FilterTicketInPlace(char* bytes, std::size_t size, std::int16_t mode, bool removeZero) {
  // Chosen once: a static's first use is thread-safe.
  static const auto filter = runnablePaths().front().filter;
  return filter(bytes, size, mode, removeZero);
}

ByteString FilterTicket(const ByteString& chunk, std::int16_t mode, bool removeZero) {
  ByteString result(chunk);
  result.resize(FilterTicketInPlace(result.data(), result.size(), mode, removeZero));
  return result;
}

}  // namespace drennik
