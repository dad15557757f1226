#pragma once

#include <chrono>
#include <cstdint>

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

// The calendar date and time of a count of seconds since 1970-01-01 00:00,
// and back; no time zone is applied either way.
inline LocalDateTime civilTime(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds{seconds}};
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

inline std::int64_t civilSeconds(const LocalDateTime& t) {
  using namespace std::chrono;
  const sys_days day{year{t.year} / t.month / t.day};
  return day.time_since_epoch() / std::chrono::seconds{1} + std::int64_t{t.hour} * 3600 +
         std::int64_t{t.minute} * 60 + t.second;
}

class Clock {
 public:
  virtual ~Clock() = default;
  // The local date and time now, one reading.
  virtual LocalDateTime localNow() const = 0;

  // Seconds since 1970-01-01 00:00 UTC by the wall clock: what the status
  // reports and the metrics carry. Cheap enough for every ticket.
  virtual std::int64_t unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Milliseconds of a steady clock from an arbitrary origin: for durations
  // that a change of the wall clock must not bend.
  virtual std::int64_t steadyMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The local date and time of a unixNow() reading. This default applies
  // today's offset from UTC; a platform that knows the zone's rules for the
  // past overrides it.
  virtual LocalDateTime localTimeOf(std::int64_t unixSeconds) const {
    const std::int64_t offset = civilSeconds(localNow()) - unixNow();
    return civilTime(unixSeconds + offset);
  }
};

}  // namespace drennik
