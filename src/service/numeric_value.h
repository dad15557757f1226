#pragma once

#include <cstdint>
#include <string_view>

namespace drennik {

// The number at the start of a text: blanks, tabs and line feeds are ignored
// wherever they stand; an optional sign, digits with at most one decimal
// point and an optional exponent (E or D); &H and &O prefixes read hex and
// octal whole numbers. A text that does not begin with a number reads as 0.
double NumericValue(std::string_view text);

// Whether NumericValue finds a number at the start of the text at all (a
// text that does not reads as 0 without saying so).
bool beginsWithNumber(std::string_view text);

// Rounds to the nearest whole number, a half to the even neighbour.
double roundHalfEven(double value);

// The conversion rules of the settings and link keys. Each throws
// std::overflow_error when the result does not fit its type.
std::int32_t intervalRule(std::string_view text);  // at least 30
bool flagRule(std::string_view text);
std::int16_t wholeNumberRule(std::string_view text);
// A size in MiB: 0 to kMaxReserveMiB, a negative number counting as 0.
inline constexpr std::int32_t kMaxReserveMiB = 1 << 20;
std::int32_t reserveRule(std::string_view text);
// 0 when the key is no link; 1 to 32767 otherwise (above: overflow).
std::int32_t linkRule(std::string_view keyName);
// A port piece: a plain decimal number; throws std::invalid_argument when the
// text is not a number.
std::int32_t portNumber(std::string_view text);

}  // namespace drennik
