#include "platform/win32/win32_clock.h"

#include <gtest/gtest.h>

namespace drennik::win32 {
namespace {

// The reading of a time stamp and the local time now agree, so the status
// shows the times that the log file shows.
TEST(Win32Clock, AUnixTimeReadsAsTheLocalTimeOfThatMoment) {
  const Win32Clock clock;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const LocalDateTime now = clock.localNow();
    const LocalDateTime read = clock.localTimeOf(clock.unixNow());
    if (civilSeconds(read) == civilSeconds(now)) return;  // else a second passed between
  }
  ADD_FAILURE() << "localTimeOf(unixNow()) is not localNow()";
}

}  // namespace
}  // namespace drennik::win32
