/*
 * Turns system time into LocalDateTime, either for the present moment or for a given Unix time.
 * The second path goes from Unix seconds to FILETIME ticks, then to UTC fields, then to local
 * fields, and falls back on the base class when a step fails.
 */
#include "platform/win32/win32_clock.h"

#include <windows.h>

namespace drennik::win32 {

namespace {

LocalDateTime dateTimeOf(const SYSTEMTIME& time) {
  return LocalDateTime{time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond};
}

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000;

}  // namespace

LocalDateTime Win32Clock::localNow() const {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return dateTimeOf(now);
}

LocalDateTime Win32Clock::localTimeOf(std::int64_t unixSeconds) const {
  // Unix second 0 becomes 116444736000000000 ticks of 100 ns.
  const std::int64_t ticks = (unixSeconds + kFileTimeEpochSeconds) * kFileTimeTicksPerSecond;
  const FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utcTime{};
  SYSTEMTIME local{};
  // Times before 1601 give negative ticks, which FILETIME cannot hold. The null zone means the one
  // currently set.
  if (ticks < 0 || !::FileTimeToSystemTime(&utc, &utcTime) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &local)) {
    return Clock::localTimeOf(unixSeconds);
  }
  return dateTimeOf(local);
}

}  // namespace drennik::win32
