/*
 * Checks how setting texts become numbers, from lenient to strict. NumericValue takes whatever
 * number the text begins with, roundHalfEven settles halves, the four rules turn a text into a
 * bounded setting or an overflow error, and portNumber refuses anything but a plain decimal. The
 * first and third run from tables, whose texts are spelled out to form the test names.
 */
#include "service/numeric_value.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace drennik {
namespace {

// A case's text spelled as a test name: letters and digits stay, every other
// character is named ("&H1F" is AmpH1F, "-45" Minus45, "" Empty).
std::string spelled(const std::string& text) {
  // GoogleTest does not accept an empty name for a parameterised case, nor characters other than
  // letters, digits and underscores.
  if (text.empty()) return "Empty";
  std::string name;
  for (const char c : text) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      name += c;
      continue;
    }
    switch (c) {
      case ' ':
        name += "Blank";
        break;
      case '\t':
        name += "Tab";
        break;
      case '\n':
        name += "Lf";
        break;
      case '\r':
        name += "Cr";
        break;
      case '-':
        name += "Minus";
        break;
      case '+':
        name += "Plus";
        break;
      case '.':
        name += "Point";
        break;
      case '&':
        name += "Amp";
        break;
      default:
        // The code keeps names apart for characters without a word of their own: a slash becomes
        // X47.
        name += "X" + std::to_string(static_cast<unsigned char>(c));
        break;
    }
  }
  return name;
}

struct ValueCase {
  std::string text;
  double expected;
};

// The quotes make empty texts and outer blanks visible in a failure.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class NumericValueReads : public testing::TestWithParam<ValueCase> {};

TEST_P(NumericValueReads, TheLeadingNumber) {
  const ValueCase& c = GetParam();
  // EXPECT_DOUBLE_EQ tolerates a few steps between neighbouring doubles, and the largest finite
  // value is one step from infinity, so it would accept the wrong one. Infinity is therefore
  // compared exactly.
  if (std::isinf(c.expected)) {
    EXPECT_EQ(NumericValue(c.text), c.expected);  // not merely the largest finite value
  } else {
    EXPECT_DOUBLE_EQ(NumericValue(c.text), c.expected);
  }
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Blanks, tabs and line ends are skipped even between digits, so "\t-4\n5" is -45. An exponent may
// be written with E or D, and one without digits is dropped: "1e+" is 1. &H reads hexadecimal (1F
// is 16 + 15) and &O octal, where "&O19" stops at the 9 and gives 1. A sign in front of such a
// prefix gives 0. 1e400 is beyond a double and becomes infinity, while 1e-400 shrinks to 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, NumericValueReads,
    testing::Values(
        ValueCase{"", 0}, ValueCase{"abc", 0}, ValueCase{"12abc", 12}, ValueCase{" 1 2 ", 12},
        ValueCase{"\t-4\n5", -45}, ValueCase{"+7", 7}, ValueCase{"1.5", 1.5},
        ValueCase{"1.2.3", 1.2}, ValueCase{".5", 0.5}, ValueCase{"5.", 5}, ValueCase{"-", 0},
        ValueCase{".", 0}, ValueCase{"1e3", 1000}, ValueCase{"1D2", 100}, ValueCase{"2.5E-1", 0.25},
        ValueCase{"1 E 2", 100}, ValueCase{"1e", 1}, ValueCase{"1e+", 1}, ValueCase{"1ex", 1},
        ValueCase{"30\r", 30}, ValueCase{"&H1F", 31}, ValueCase{"&hff", 255}, ValueCase{"&O17", 15},
        ValueCase{"&O19", 1}, ValueCase{"&H", 0}, ValueCase{"&HG", 0}, ValueCase{"& H 1 0", 16},
        ValueCase{"-&H10", 0}, ValueCase{"0.000", 0}, ValueCase{"1e-400", 0}, ValueCase{"007", 7},
        ValueCase{"1e400", kInfinity}, ValueCase{"-1e400", -kInfinity}),
    [](const auto& info) { return spelled(info.param.text); });

TEST(RoundHalfEven, SendsAHalfToTheEvenNeighbour) {
  // 1e300 fits no integer type, so the rounding must not go through one. A result of -0.0 for -0.5
  // would still compare equal to 0.
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 0},    {1.5, 2},    {2.5, 2},      {-0.5, 0}, {-1.5, -2},     {-2.5, -2},
      {2.4999, 2}, {2.5001, 3}, {-2.5001, -3}, {7, 7},    {1e300, 1e300},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(roundHalfEven(value), expected) << value;
  }
}

// Lets one table cover four functions; apply picks the function and nameOf the label.
enum class Rule { kInterval, kFlag, kWholeNumber, kLink };

const char* nameOf(Rule rule) {
  switch (rule) {
    case Rule::kInterval:
      return "Interval";
    case Rule::kFlag:
      return "Flag";
    case Rule::kWholeNumber:
      return "WholeNumber";
    case Rule::kLink:
      return "Link";
  }
  return "?";
}

struct RuleCase {
  Rule rule;
  std::string text;
  std::optional<std::int32_t> expected;  // none: the rule fails with an overflow
};

void PrintTo(const RuleCase& c, std::ostream* out) {
  *out << nameOf(c.rule) << " rule on \"" << c.text << '"';
}

std::int32_t apply(Rule rule, const std::string& text) {
  switch (rule) {
    case Rule::kInterval:
      return intervalRule(text);
    case Rule::kFlag:
      // The flag becomes 1 or 0 so that it can share the integer column of the table.
      return flagRule(text) ? 1 : 0;
    case Rule::kWholeNumber:
      return wholeNumberRule(text);
    case Rule::kLink:
      return linkRule(text);
  }
  // Reached only by a value outside the enumerators; no case expects -1, so it would show as a
  // failure.
  return -1;
}

class ConversionRules : public testing::TestWithParam<RuleCase> {};

TEST_P(ConversionRules, GiveTheValueOrAnOverflow) {
  const RuleCase& c = GetParam();
  // Asks whether a value is present, not whether it is nonzero: an expected 0 still takes this
  // branch.
  if (c.expected) {
    EXPECT_EQ(apply(c.rule, c.text), *c.expected);
  } else {
    EXPECT_THROW(apply(c.rule, c.text), std::overflow_error);
  }
}

// Intervals lose their sign and are raised to at least 30, so "-45" is 45 and "10" is 30;
// "-2147483648" overflows because its positive counterpart does not fit in 32 bits. Flags are not
// rounded: 0.01 is already true. Whole numbers are rounded before the 16-bit range is judged, so
// "-32768.5" fits as -32768 while "32767.5" becomes 32768 and fails. Links turn negative numbers
// into 0, yet "-2147483649" still overflows.
INSTANTIATE_TEST_SUITE_P(
    Settings, ConversionRules,
    testing::Values(
        RuleCase{Rule::kInterval, "120", 120}, RuleCase{Rule::kInterval, "10", 30},
        RuleCase{Rule::kInterval, "-45", 45}, RuleCase{Rule::kInterval, "30.5", 30},
        RuleCase{Rule::kInterval, "31.5", 32}, RuleCase{Rule::kInterval, "abc", 30},
        RuleCase{Rule::kInterval, "", 30}, RuleCase{Rule::kInterval, "2147483647", 2147483647},
        RuleCase{Rule::kInterval, "2147483648", std::nullopt},
        RuleCase{Rule::kInterval, "2147483647.5", std::nullopt},
        RuleCase{Rule::kInterval, "-2147483648", std::nullopt},
        RuleCase{Rule::kInterval, "1e400", std::nullopt},

        RuleCase{Rule::kFlag, "0", 0}, RuleCase{Rule::kFlag, "0.0", 0},
        RuleCase{Rule::kFlag, "abc", 0}, RuleCase{Rule::kFlag, "", 0},
        RuleCase{Rule::kFlag, "1", 1}, RuleCase{Rule::kFlag, "-1", 1},
        RuleCase{Rule::kFlag, "0.01", 1}, RuleCase{Rule::kFlag, "1e400", 1},

        RuleCase{Rule::kWholeNumber, "1", 1}, RuleCase{Rule::kWholeNumber, "2.5", 2},
        RuleCase{Rule::kWholeNumber, "-7", -7}, RuleCase{Rule::kWholeNumber, "32767", 32767},
        RuleCase{Rule::kWholeNumber, "-32768.5", -32768},
        RuleCase{Rule::kWholeNumber, "32767.5", std::nullopt},
        RuleCase{Rule::kWholeNumber, "40000", std::nullopt},
        RuleCase{Rule::kWholeNumber, "-32769", std::nullopt},

        RuleCase{Rule::kLink, "1", 1}, RuleCase{Rule::kLink, "1.6", 2},
        RuleCase{Rule::kLink, "2.5", 2}, RuleCase{Rule::kLink, "0.4", 0},
        RuleCase{Rule::kLink, "0.5", 0}, RuleCase{Rule::kLink, "-3", 0},
        RuleCase{Rule::kLink, "extension", 0}, RuleCase{Rule::kLink, "file_interval", 0},
        RuleCase{Rule::kLink, "&H10", 16}, RuleCase{Rule::kLink, "32767", 32767},
        RuleCase{Rule::kLink, "32767.5", std::nullopt},
        RuleCase{Rule::kLink, "32768", std::nullopt},
        RuleCase{Rule::kLink, "2147483648", std::nullopt},
        RuleCase{Rule::kLink, "-2147483649", std::nullopt}),
    [](const auto& info) {
      // The rule goes first because texts such as "1" and "abc" occur under several rules and test
      // names must be unique.
      return std::string(nameOf(info.param.rule)) + "_" + spelled(info.param.text);
    });

TEST(ConversionRules, OverflowNamesTheValue) {
  // Caught by hand, since EXPECT_THROW checks the type but does not show the message.
  try {
    intervalRule("2147483648");
    FAIL() << "no overflow";
  } catch (const std::overflow_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("\"2147483648\""), std::string::npos)
        << failure.what();
  }
}

TEST(PortNumber, AcceptsAPlainDecimalNumberOnly) {
  EXPECT_EQ(portNumber("2000"), 2000);
  EXPECT_EQ(portNumber(" 2000\t"), 2000);
  EXPECT_EQ(portNumber("+80"), 80);
  EXPECT_EQ(portNumber("-1"), -1);  // the socket judges the range when it connects
  EXPECT_EQ(portNumber("2147483647"), 2147483647);
  // NumericValue would read "12a" as 12 and "1 2" as 12; here both are refused. Only blanks around
  // the number are allowed.
  for (const char* text : {"", " ", "abc", "12a", "12.5", "1,201", "1 2", "+", "&H10"}) {
    EXPECT_THROW(portNumber(text), std::invalid_argument) << '"' << text << '"';
  }
  // A proper number that does not fit in 32 bits is told apart from a text that is no number by
  // the exception type.
  EXPECT_THROW(portNumber("2147483648"), std::overflow_error);
  EXPECT_THROW(portNumber("-2147483649"), std::overflow_error);
}

}  // namespace
}  // namespace drennik
