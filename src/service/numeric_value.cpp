/*
 * Reads numbers leniently from text and applies the range rule of each kind of setting on top.
 * NumericValue strips the ignored characters, then goes to the radix or the decimal reader, and
 * neither of them throws: text without a number is 0 and a number too large is infinity. The rules
 * round that double half to even, then limit it or throw std::overflow_error before narrowing it
 * to an integer. portNumber stands apart, with a strict reading of its own that rejects stray
 * characters.
 */
#include "service/numeric_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "service/ascii_text.h"

namespace drennik {

namespace {

// A carriage return is not in the set, so it ends a number.
bool isIgnored(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text without the characters that the reading ignores.
std::string significant(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (!isIgnored(c)) kept += c;
  }
  return kept;
}

// 99 lies above both bases in use, so one comparison with the base rejects letters beyond F and
// other characters as well as digits too high for octal.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  const char u = upperAscii(c);
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return 99;
}

// &H or &O followed by digits of that base; stops at the first other digit.
double radixNumber(std::string_view digits, int base) {
  // Summed as a double, so long input cannot wrap round: "1F" in base 16 gives 16 + 15 = 31, and
  // "789" in base 8 stops at the 8 and gives 7.
  double value = 0;
  for (char c : digits) {
    const int digit = digitValue(c);
    if (digit >= base) break;
    value = value * base + digit;
  }
  return value;
}

// Sign, digits with at most one point, and an exponent (E or D) that counts
// only when digits follow it.
double decimalNumber(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  std::string mantissa;      // digits and point, as from_chars reads them
  std::int64_t leading = 0;  // decimal exponent of the first non-zero digit
  bool seenPoint = false;
  bool seenNonZero = false;
  bool seenDigit = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (isDigit(c)) {
      seenDigit = true;
      if (c != '0' && !seenNonZero) seenNonZero = true;
      // Tracks the magnitude for the out-of-range case below: "12.5" ends with 2 and "0.05" with
      // -1, so the number is 0.125 or 0.5 times ten to that power.
      if (seenNonZero && !seenPoint) ++leading;
      if (!seenNonZero && seenPoint) --leading;
      mantissa += c;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
      mantissa += c;
    } else {
      break;
    }
  }
  if (!seenDigit) return 0;
  // Zero whatever exponent follows, and without a sign even for "-0".
  if (!seenNonZero) return 0;

  std::int64_t exponent = 0;
  if (at < text.size() && (upperAscii(text[at]) == 'E' || upperAscii(text[at]) == 'D')) {
    std::size_t e = at + 1;
    bool expNegative = false;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) {
      expNegative = text[e] == '-';
      ++e;
    }
    // With no digit here the exponent stays 0, so "5E" and "5E+" both read as 5.
    if (e < text.size() && isDigit(text[e])) {
      for (; e < text.size() && isDigit(text[e]); ++e) {
        // Saturates far beyond any double's range.
        if (exponent < 1'000'000) exponent = exponent * 10 + (text[e] - '0');
      }
      if (expNegative) exponent = -exponent;
    }
  }

  std::string number = mantissa;
  // Brings the text into a plain form: "5." becomes "5" and ".5" becomes "0.5". At least one digit
  // was seen, so the string is not empty here.
  if (number.back() == '.') number.pop_back();
  if (number.front() == '.') number.insert(number.begin(), '0');
  // Rebuilt with "e", since from_chars does not know the D form.
  if (exponent != 0) number += "e" + std::to_string(exponent);

  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  // from_chars leaves value untouched and does not say whether the number was too large or too
  // small, so the magnitude decides: "1e400" has 1 + 400 and becomes infinity, "1e-400" has 1 -
  // 400 and becomes 0.
  if (error == std::errc::result_out_of_range) {
    value = (leading + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

// The value as a person would write it in a message.
std::string shown(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::int32_t roundedToInt32(double value, std::string_view text) {
  // Rounded before the range check, so "2147483647.4" fits while "2147483647.5" rounds up and
  // throws.
  const double rounded = roundHalfEven(value);
  // Compared as doubles, because converting a value outside the target's range to an integer is
  // undefined. Infinity fails here too.
  if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
        rounded <= std::numeric_limits<std::int32_t>::max())) {
    throw std::overflow_error("numeric overflow: " + quoted(text) + " reads as " + shown(rounded) +
                              ", which does not fit a 32-bit signed integer");
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

double NumericValue(std::string_view text) {
  // Blanks go first, even between digits: "1 000" reads as 1000 and "&H 1F" as 31.
  const std::string kept = significant(text);
  if (kept.size() >= 2 && kept[0] == '&') {
    if (upperAscii(kept[1]) == 'H') return radixNumber(std::string_view(kept).substr(2), 16);
    if (upperAscii(kept[1]) == 'O') return radixNumber(std::string_view(kept).substr(2), 8);
  }
  return decimalNumber(kept);
}

bool beginsWithNumber(std::string_view text) {
  const std::string kept = significant(text);
  if (kept.size() >= 2 && kept[0] == '&' &&
      (upperAscii(kept[1]) == 'H' || upperAscii(kept[1]) == 'O')) {
    const int base = upperAscii(kept[1]) == 'H' ? 16 : 8;
    // A prefix alone is no number: "&H" and "&HG" give false, though NumericValue returns 0 for
    // them.
    return kept.size() > 2 && digitValue(kept[2]) < base;
  }
  std::size_t at = 0;
  if (at < kept.size() && (kept[at] == '+' || kept[at] == '-')) ++at;
  // Follows what decimalNumber accepts, a point before the first digit included: "-.5" is a
  // number, "-." is not.
  if (at < kept.size() && kept[at] == '.') ++at;
  return at < kept.size() && isDigit(kept[at]);
}

double roundHalfEven(double value) {
  const double below = std::floor(value);
  const double fraction = value - below;
  if (fraction > 0.5) return below + 1;
  if (fraction < 0.5) return below;
  // An exact half: 2.5 has 2 below it, which is even and stays, while 3.5 goes to 4. For -2.5 the
  // floor is -3, odd, so the result is -2. Infinity ends up here as well, by way of a NaN
  // fraction, and comes out unchanged.
  return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

std::int32_t intervalRule(std::string_view text) {
  // The sign is dropped before the minimum applies: "-45" gives 45, while "12" and text without a
  // number give 30.
  const std::int32_t seconds = roundedToInt32(std::fabs(NumericValue(text)), text);
  return seconds > 30 ? seconds : 30;
}

std::int32_t reserveRule(std::string_view text) {
  const double rounded = roundHalfEven(NumericValue(text));
  // Only the upper end throws, and it is tested before the cast, so infinity is caught as well.
  if (rounded > kMaxReserveMiB) {
    throw std::overflow_error("numeric overflow: " + quoted(text) +
                              " MiB is above the largest reserve of " +
                              std::to_string(kMaxReserveMiB) + " MiB");
  }
  return rounded > 0 ? static_cast<std::int32_t>(rounded) : 0;
}

// Decided by the number alone and without rounding: "-1" and "0.1" are true, while a word such as
// "yes" reads as 0 and is false.
bool flagRule(std::string_view text) { return NumericValue(text) != 0; }

std::int16_t wholeNumberRule(std::string_view text) {
  const double rounded = roundHalfEven(NumericValue(text));
  if (!(rounded >= std::numeric_limits<std::int16_t>::min() &&
        rounded <= std::numeric_limits<std::int16_t>::max())) {
    throw std::overflow_error("numeric overflow: " + quoted(text) + " reads as " + shown(rounded) +
                              ", which lies outside -32768 to 32767");
  }
  return static_cast<std::int16_t>(rounded);
}

std::int32_t linkRule(std::string_view keyName) {
  // A key name without a number, such as "abc", reads as 0 and so counts as no link, as negative
  // ones do. Beyond 32 bits the conversion itself throws, for either sign.
  const std::int32_t index = roundedToInt32(NumericValue(keyName), keyName);
  if (index <= 0) return 0;
  if (index > 32767) {
    throw std::overflow_error("numeric overflow: " + quoted(keyName) + " reads as link index " +
                              std::to_string(index) + ", above the highest index 32767");
  }
  return index;
}

std::int32_t portNumber(std::string_view text) {
  std::string_view number = trimmed(text);

  std::size_t digits = 0;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) digits = 1;
  // False for empty text or a lone sign. Blanks inside are refused too: "80 80" throws here, where
  // NumericValue would read 8080.
  bool plain = digits < number.size();
  for (std::size_t at = digits; at < number.size(); ++at) plain = plain && isDigit(number[at]);
  if (!plain) {
    throw std::invalid_argument("port " + quoted(text) + " is not a number");
  }

  // from_chars takes a minus but no plus. The minus stays, so "-5" returns -5, and the only range
  // checked here is that of 32 bits.
  if (number[0] == '+') number.remove_prefix(1);
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), port);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    throw std::overflow_error("numeric overflow: port " + quoted(text) +
                              " does not fit a 32-bit signed integer");
  }
  return port;
}

}  // namespace drennik
