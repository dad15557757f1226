#pragma once

#include "platform/clock.h"

namespace drennik::win32 {

// The local time of the system's time zone.
class Win32Clock : public Clock {
 public:
  LocalDateTime localNow() const override;
  // By the zone's rules for that date (daylight saving time included).
  LocalDateTime localTimeOf(std::int64_t unixSeconds) const override;
};

}  // namespace drennik::win32
