#pragma once

#include "platform/clock.h"

namespace drennik::posix {

// The local time of the process's time zone (TZ, /etc/localtime).
class PosixClock : public Clock {
 public:
  LocalDateTime localNow() const override;
  LocalDateTime localTimeOf(std::int64_t unixSeconds) const override;
};

}  // namespace drennik::posix
