#include "tickets/filter_ticket.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace drennik {
namespace {

// What the filter must do with each class of byte values, per column.
enum Want : char { kKeep = 'k', kRemove = 'r', kSpace = 's' };

struct ByteClass {
  int first;
  int last;
  Want mode1;
  Want mode2;
  Want otherFlagOn;
  Want otherFlagOff;
};

constexpr ByteClass kClasses[] = {
    // first, last, mode 1, mode 2, other mode with flag on, other mode with flag off
    {0, 0, kRemove, kRemove, kRemove, kKeep}, {1, 9, kRemove, kRemove, kKeep, kKeep},
    {10, 10, kKeep, kKeep, kKeep, kKeep},     {11, 12, kRemove, kRemove, kKeep, kKeep},
    {13, 13, kKeep, kKeep, kKeep, kKeep},     {14, 31, kRemove, kRemove, kKeep, kKeep},
    {32, 127, kKeep, kKeep, kKeep, kKeep},    {128, 255, kRemove, kSpace, kKeep, kKeep},
};

struct Column {
  std::int16_t mode;
  bool removeZero;
};

Want wanted(const ByteClass& byteClass, const Column& column) {
  if (column.mode == 1) return byteClass.mode1;
  if (column.mode == 2) return byteClass.mode2;
  return column.removeZero ? byteClass.otherFlagOn : byteClass.otherFlagOff;
}

void PrintTo(const Column& column, std::ostream* out) {
  *out << "mode " << column.mode << (column.removeZero ? ", flag on" : ", flag off");
}

class FilterTicketColumn : public testing::TestWithParam<Column> {};

// The chunk filtered in place by one of the filter's ways of running.
ByteString filteredBy(const FilterPath& path, ByteString chunk, const Column& column) {
  chunk.resize(path.filter(chunk.data(), chunk.size(), column.mode, column.removeZero));
  return chunk;
}

// Every byte value, framed by two letters so that the order of what stays
// is checked too; and alone among letters in a long chunk, at the edges of
// the filter's blocks of 64 bytes and inside them, where a block without
// bytes to change is copied whole.
TEST_P(FilterTicketColumn, MapsEveryByteValueByItsClass) {
  const Column column = GetParam();
  constexpr std::size_t kLong = 200;
  for (const ByteClass& byteClass : kClasses) {
    for (int value = byteClass.first; value <= byteClass.last; ++value) {
      const char byte = static_cast<char>(value);
      ByteString kept;
      switch (wanted(byteClass, column)) {
        case kKeep:
          kept = ByteString(1, byte);
          break;
        case kSpace:
          kept = " ";
          break;
        case kRemove:
          break;
      }
      EXPECT_EQ(FilterTicket(ByteString{'A', byte, 'B'}, column.mode, column.removeZero),
                "A" + kept + "B")
          << "byte " << value;
      for (const std::size_t at : {0U, 1U, 15U, 16U, 31U, 63U, 64U, 127U, 128U, 199U}) {
        ByteString chunk(kLong, 'x');
        chunk[at] = byte;
        const ByteString expected = ByteString(at, 'x') + kept + ByteString(kLong - at - 1, 'x');
        for (const FilterPath& path : FilterPaths()) {
          EXPECT_EQ(filteredBy(path, chunk, column), expected)
              << path.name << ": byte " << value << " at " << at;
        }
      }
    }
  }
}

// The filter by the table, byte by byte.
ByteString byTheTable(const ByteString& chunk, const Column& column) {
  ByteString out;
  for (const char byte : chunk) {
    const int value = static_cast<unsigned char>(byte);
    for (const ByteClass& byteClass : kClasses) {
      if (value < byteClass.first || value > byteClass.last) continue;
      const Want want = wanted(byteClass, column);
      if (want != kRemove) out += want == kSpace ? ' ' : byte;
    }
  }
  return out;
}

// Chunks past the filter's blocks of 64 bytes, with bytes to change none,
// now and then, or everywhere, at the edges of blocks too.
TEST_P(FilterTicketColumn, LongChunksGiveWhatTheTableGivesByteByByte) {
  const Column column = GetParam();
  std::mt19937 random(7);
  for (const std::size_t length : {63U, 64U, 65U, 127U, 128U, 200U, 1000U}) {
    for (const int spread : {0, 1, 20, 100}) {
      ByteString chunk(length, 'x');
      for (std::size_t at = 0; at < length; ++at) {
        if (static_cast<int>(random() % 100) < spread) chunk[at] = static_cast<char>(random());
      }
      if (spread > 0) chunk[length - 1] = '\0';
      for (const FilterPath& path : FilterPaths()) {
        EXPECT_EQ(filteredBy(path, chunk, column), byTheTable(chunk, column))
            << path.name << ": length " << length << ", spread " << spread;
      }
    }
  }
}

// Each way of running, at every alignment and every length of a last part
// block, on bytes of every value that often change side by side; the bytes
// around the chunk stay untouched.
TEST_P(FilterTicketColumn, EveryAlignmentAndLengthGivesWhatTheTableGives) {
  const Column column = GetParam();
  constexpr std::size_t kGuard = 80;
  std::mt19937 random(3);
  for (std::size_t length = 0; length <= 140; ++length) {
    ByteString chunk(length, 'x');
    for (char& byte : chunk) {
      if (random() % 2 == 0) byte = static_cast<char>(random());
    }
    const ByteString expected = byTheTable(chunk, column);
    for (const FilterPath& path : FilterPaths()) {
      for (std::size_t offset = 0; offset < 64; ++offset) {
        ByteString buffer(offset + length + kGuard, '#');
        buffer.replace(offset, length, chunk);
        const std::size_t kept =
            path.filter(buffer.data() + offset, length, column.mode, column.removeZero);
        ASSERT_EQ(buffer.substr(offset, kept), expected)
            << path.name << ": length " << length << ", offset " << offset;
        ASSERT_EQ(buffer.substr(0, offset), ByteString(offset, '#')) << path.name;
        ASSERT_EQ(buffer.substr(offset + length), ByteString(kGuard, '#'))
            << path.name << ": length " << length << ", offset " << offset;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterTicketColumn,
                         testing::Values(Column{1, true}, Column{1, false}, Column{2, true},
                                         Column{2, false}, Column{0, true}, Column{0, false},
                                         Column{3, true}, Column{3, false}, Column{-1, true},
                                         Column{32767, false}, Column{-32768, true}),
                         [](const testing::TestParamInfo<Column>& info) {
                           const std::int16_t mode = info.param.mode;
                           return (mode < 0 ? "minus" + std::to_string(-static_cast<int>(mode))
                                            : std::to_string(mode)) +
                                  (info.param.removeZero ? "_flagOn" : "_flagOff");
                         });

struct Example {
  const char* name;
  ByteString chunk;
  std::int16_t mode;
  bool removeZero;
  ByteString expected;
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

class FilterTicketExample : public testing::TestWithParam<Example> {};

TEST_P(FilterTicketExample, GivesTheExpectedBytes) {
  const Example& example = GetParam();
  EXPECT_EQ(FilterTicket(example.chunk, example.mode, example.removeZero), example.expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Chunks, FilterTicketExample,
    testing::Values(Example{"Mode1", "\x41\x09\x42\x0D\x0A\x43\xE9\x44"s, 1, false,
                            "\x41\x42\x0D\x0A\x43\x44"s},
                    Example{"Mode2", "\x41\x09\x42\x0D\x0A\x43\xE9\x44"s, 2, false,
                            "\x41\x42\x0D\x0A\x43\x20\x44"s},
                    Example{"Mode2RunBecomesSpaces", "x\x80\xFF\xC3\xA9y"s, 2, true, "x    y"s},
                    Example{"Mode0FlagOn", "\x41\x00\x42\x01"s, 0, true, "\x41\x42\x01"s},
                    Example{"Mode0FlagOffUnchanged", "\x41\x00\x42\x01\xFF"s, 0, false,
                            "\x41\x00\x42\x01\xFF"s},
                    Example{"OnlyRemovedBytesGiveEmpty", "\x00\x01\x1F\x80\xFF"s, 1, true, ""s},
                    Example{"Empty", ""s, 2, true, ""s},
                    Example{"LineBreaksAndDelSurvive", "a\r\n\x7F b\r\n"s, 1, true,
                            "a\r\n\x7F b\r\n"s}),
    [](const testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drennik
