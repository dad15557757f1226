/*
 * Turns Unix seconds, either the current time or a given one, into local calendar fields through
 * one shared helper.
 */
#include "platform/posix/posix_clock.h"

#include <ctime>

namespace drennik::posix {

namespace {

LocalDateTime localTime(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace

LocalDateTime PosixClock::localNow() const { return localTime(std::time(nullptr)); }

LocalDateTime PosixClock::localTimeOf(std::int64_t unixSeconds) const {
  return localTime(static_cast<std::time_t>(unixSeconds));
}

}  // namespace drennik::posix
