#include "platform/win32/win32_console.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {

void* standardHandle(unsigned long which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool isConsole(void* handle) {
  DWORD mode = 0;
  return handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

void writeText(void* handle, const std::string& text) {
  if (handle == nullptr || text.empty()) return;
  if (isConsole(handle)) {
    const std::wstring wide = widen(text);
    const wchar_t* data = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD step = left > 0x4000 ? 0x4000 : static_cast<DWORD>(left);
      if (!::WriteConsoleW(handle, data, step, &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
    return;
  }
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD step = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    if (!::WriteFile(handle, data, step, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

}  // namespace drennik::win32
