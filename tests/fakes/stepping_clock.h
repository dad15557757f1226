#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace drennik::fakes {

// A clock that is a second later at every reading, from 2024-03-05 14:07:09
// on: every output file gets a name of its own, in the order of creation,
// however fast the files follow each other.
class SteppingClock : public Clock {
 public:
  LocalDateTime localNow() const override { return civilTime(start_ + readings_++); }

 private:
  std::int64_t start_ = civilSeconds({2024, 3, 5, 14, 7, 9});
  mutable std::int64_t readings_ = 0;
};

}  // namespace drennik::fakes
