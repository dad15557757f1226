#pragma once

#include <chrono>

#include "platform/clock.h"

namespace drennik::fakes {

// A clock that is a second later at every reading, from 2024-03-05 14:07:09
// on: every output file gets a name of its own, in the order of creation,
// however fast the files follow each other.
class SteppingClock : public Clock {
 public:
  LocalDateTime localNow() const override {
    using namespace std::chrono;
    const sys_seconds at = start_ + seconds(readings_++);
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count())};
  }

 private:
  std::chrono::sys_seconds start_{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                  std::chrono::hours{14} + std::chrono::minutes{7} +
                                  std::chrono::seconds{9}};
  mutable long readings_ = 0;
};

}  // namespace drennik::fakes
