// NumericValue and the four rules on any text: each rule gives a value in
// its range or throws its overflow, never anything undefined, and agrees
// with NumericValue and the rounding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz_check.h"
#include "service/numeric_value.h"

using namespace drennik;

namespace {

// Written so that NaN and both infinities come out as not fitting; a double holds both bounds
// exactly.
bool fitsInt32(double value) { return value >= -2147483648.0 && value <= 2147483647.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const double value = NumericValue(text);
  const double rounded = roundHalfEven(value);
  // Infinity minus infinity is NaN, which would fail the comparison, so only finite values are
  // checked.
  if (std::isfinite(value)) FUZZ_CHECK(std::fabs(rounded - value) <= 0.5);

  try {
    const std::int32_t interval = intervalRule(text);
    const double expected = roundHalfEven(std::fabs(value));
    FUZZ_CHECK(interval >= 30);
    // The sign is dropped before the minimum applies: a value of -45 gives 45, and one of 12 gives
    // 30.
    FUZZ_CHECK(interval == (expected > 30 ? expected : 30));
  } catch (const std::overflow_error&) {
    FUZZ_CHECK(!fitsInt32(roundHalfEven(std::fabs(value))));
  }

  // Tested on the unrounded value: 0.3 rounds to 0 but must still give true.
  FUZZ_CHECK(flagRule(text) == (value != 0));

  try {
    const std::int16_t whole = wholeNumberRule(text);
    FUZZ_CHECK(whole == rounded);
  } catch (const std::overflow_error&) {
    // Negating the range, rather than testing both outsides, lets NaN count as out of range too.
    FUZZ_CHECK(!(rounded >= -32768 && rounded <= 32767));
  }

  try {
    const std::int32_t link = linkRule(text);
    FUZZ_CHECK(link >= 0 && link <= 32767);
    FUZZ_CHECK(link == (rounded > 0 ? rounded : 0));
  } catch (const std::overflow_error&) {
    // 40000 and -3000000000 may overflow, but -40000 may not: it has to come back as 0.
    FUZZ_CHECK(!fitsInt32(rounded) || rounded > 32767);
  }

  try {
    (void)portNumber(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {
  }
  return 0;
}
