#include "platform/win32/win32_clock.h"

#include <windows.h>

namespace drennik::win32 {

LocalDateTime Win32Clock::localNow() const {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return LocalDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace drennik::win32
