#include "service/numeric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace drennik {
namespace {

struct ValueCase {
  std::string text;
  double expected;
};

TEST(NumericValue, ReadsTheLeadingNumber) {
  const std::vector<ValueCase> cases = {
      {"", 0},        {"abc", 0},      {"12abc", 12},  {" 1 2 ", 12}, {"\t-4\n5", -45},
      {"+7", 7},      {"1.5", 1.5},    {"1.2.3", 1.2}, {".5", 0.5},   {"5.", 5},
      {"-", 0},       {".", 0},        {"1e3", 1000},  {"1D2", 100},  {"2.5E-1", 0.25},
      {"1 E 2", 100}, {"1e", 1},       {"1e+", 1},     {"1ex", 1},    {"30\r", 30},
      {"&H1F", 31},   {"&hff", 255},   {"&O17", 15},   {"&O19", 1},   {"&H", 0},
      {"&HG", 0},     {"& H 1 0", 16}, {"-&H10", 0},   {"0.000", 0},  {"1e-400", 0},
      {"007", 7},
  };
  for (const ValueCase& c : cases) {
    EXPECT_DOUBLE_EQ(NumericValue(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(NumericValue("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(NumericValue("-1e400"), -std::numeric_limits<double>::infinity());
}

TEST(RoundHalfEven, SendsAHalfToTheEvenNeighbour) {
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 0},    {1.5, 2},    {2.5, 2},      {-0.5, 0}, {-1.5, -2},     {-2.5, -2},
      {2.4999, 2}, {2.5001, 3}, {-2.5001, -3}, {7, 7},    {1e300, 1e300},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(roundHalfEven(value), expected) << value;
  }
}

enum class Rule { kInterval, kFlag, kWholeNumber, kLink };

struct RuleCase {
  Rule rule;
  std::string text;
  std::optional<std::int32_t> expected;  // none: the rule fails with an overflow
};

std::int32_t apply(Rule rule, const std::string& text) {
  switch (rule) {
    case Rule::kInterval:
      return intervalRule(text);
    case Rule::kFlag:
      return flagRule(text) ? 1 : 0;
    case Rule::kWholeNumber:
      return wholeNumberRule(text);
    case Rule::kLink:
      return linkRule(text);
  }
  return -1;
}

TEST(ConversionRules, Table) {
  const std::vector<RuleCase> cases = {
      {Rule::kInterval, "120", 120},
      {Rule::kInterval, "10", 30},
      {Rule::kInterval, "-45", 45},
      {Rule::kInterval, "30.5", 30},
      {Rule::kInterval, "31.5", 32},
      {Rule::kInterval, "abc", 30},
      {Rule::kInterval, "", 30},
      {Rule::kInterval, "2147483647", 2147483647},
      {Rule::kInterval, "2147483648", std::nullopt},
      {Rule::kInterval, "2147483647.5", std::nullopt},
      {Rule::kInterval, "-2147483648", std::nullopt},
      {Rule::kInterval, "1e400", std::nullopt},

      {Rule::kFlag, "0", 0},
      {Rule::kFlag, "0.0", 0},
      {Rule::kFlag, "abc", 0},
      {Rule::kFlag, "", 0},
      {Rule::kFlag, "1", 1},
      {Rule::kFlag, "-1", 1},
      {Rule::kFlag, "0.01", 1},
      {Rule::kFlag, "1e400", 1},

      {Rule::kWholeNumber, "1", 1},
      {Rule::kWholeNumber, "2.5", 2},
      {Rule::kWholeNumber, "-7", -7},
      {Rule::kWholeNumber, "32767", 32767},
      {Rule::kWholeNumber, "-32768.5", -32768},
      {Rule::kWholeNumber, "32767.5", std::nullopt},
      {Rule::kWholeNumber, "40000", std::nullopt},
      {Rule::kWholeNumber, "-32769", std::nullopt},

      {Rule::kLink, "1", 1},
      {Rule::kLink, "1.6", 2},
      {Rule::kLink, "2.5", 2},
      {Rule::kLink, "0.4", 0},
      {Rule::kLink, "0.5", 0},
      {Rule::kLink, "-3", 0},
      {Rule::kLink, "extension", 0},
      {Rule::kLink, "file_interval", 0},
      {Rule::kLink, "&H10", 16},
      {Rule::kLink, "32767", 32767},
      {Rule::kLink, "32767.5", std::nullopt},
      {Rule::kLink, "32768", std::nullopt},
      {Rule::kLink, "2147483648", std::nullopt},
      {Rule::kLink, "-2147483649", std::nullopt},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE("rule " + std::to_string(static_cast<int>(c.rule)) + " on \"" + c.text + '"');
    if (c.expected) {
      EXPECT_EQ(apply(c.rule, c.text), *c.expected);
    } else {
      EXPECT_THROW(apply(c.rule, c.text), std::overflow_error);
    }
  }
}

TEST(ConversionRules, OverflowNamesTheValue) {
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
  for (const char* text : {"", " ", "abc", "12a", "12.5", "1,201", "1 2", "+", "&H10"}) {
    EXPECT_THROW(portNumber(text), std::invalid_argument) << '"' << text << '"';
  }
  EXPECT_THROW(portNumber("2147483648"), std::overflow_error);
  EXPECT_THROW(portNumber("-2147483649"), std::overflow_error);
}

}  // namespace
}  // namespace drennik
