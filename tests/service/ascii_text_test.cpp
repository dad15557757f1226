/*
 * Holds the ASCII case helpers against a rule recomputed for the 256 byte values, and the trimming
 * helper against a small table of texts and blanks.
 */
#include "service/ascii_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace drennik {
namespace {

// Only A to Z change, whatever the locale: bytes above 127 (letters in
// Latin-1) stay as they are.
TEST(AsciiText, OnlyTheAsciiLettersChangeCase) {
  for (int value = 0; value < 256; ++value) {
    // Where char is signed, bytes from 128 up turn negative here, so the range tests below use
    // value and not c.
    const char c = static_cast<char>(value);
    const bool upper = value >= 'A' && value <= 'Z';
    const bool lower = value >= 'a' && value <= 'z';
    EXPECT_EQ(lowerAscii(c), upper ? static_cast<char>(value + 32) : c) << value;
    EXPECT_EQ(upperAscii(c), lower ? static_cast<char>(value - 32) : c) << value;
  }
  EXPECT_EQ(lowerAscii(std::string_view("TCP Service \xC9")), "tcp service \xC9");
  EXPECT_TRUE(equalsIgnoringCase("VrK", "vrk"));
  EXPECT_FALSE(equalsIgnoringCase("vrk", "vr"));
  EXPECT_FALSE(equalsIgnoringCase("\xC9", "\xE9"));
}

TEST(AsciiText, TrimmedDropsTheGivenBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view expected;
  };
  // The blanks form a set: in the second case the tab is not in it, so it stays and shields the
  // space next to it.
  for (const Case& c : {Case{" \t a b \t ", " \t", "a b"}, Case{"\t --x \t", " ", "\t --x \t"},
                        Case{"  --x  ", " ", "--x"}, Case{" \t ", " \t", ""}, Case{"", " ", ""},
                        Case{"x\n", " \t", "x\n"}}) {
    EXPECT_EQ(trimmed(c.text, c.blanks), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace drennik
