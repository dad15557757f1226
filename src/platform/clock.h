#pragma once

namespace drennik {

// A local date and time, to the second.
struct LocalDateTime {
  int year = 0;
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The local date and time now, one reading.
  virtual LocalDateTime localNow() const = 0;
};

}  // namespace drennik
