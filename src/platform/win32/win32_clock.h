#pragma once

#include "platform/clock.h"

namespace drennik::win32 {

// The local time of the system's time zone.
class Win32Clock : public Clock {
 public:
  LocalDateTime localNow() const override;
};

}  // namespace drennik::win32
