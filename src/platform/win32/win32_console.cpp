/*
 * Finds out what a standard handle leads to and writes text to it in bounded steps, widened for a
 * console and unchanged for anything else.
 */
#include "platform/win32/win32_console.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {

void* standardHandle(unsigned long which) {
  HANDLE handle = ::GetStdHandle(which);
  // Both "none" and "failed" become null, the one value the other functions test.
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool isConsole(void* handle) {
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file, which is the test.
  return handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

namespace {

// Hands `data` to `write` in steps of at most `step` units until all are
// written or a step fails.
template <typename Unit, typename Write>
void writeWhole(const Unit* data, std::size_t left, std::size_t step, Write write) {
  while (left > 0) {
    DWORD written = 0;
    // A step that succeeds but writes nothing also ends the loop, which would otherwise never
    // finish.
    if (!write(data, static_cast<DWORD>(left < step ? left : step), &written) || written == 0) {
      return;
    }
    data += written;
    left -= written;
  }
}

}  // namespace

void writeText(void* handle, const std::string& text) {
  if (handle == nullptr || text.empty()) return;
  if (isConsole(handle)) {
    const std::wstring wide = widen(text);
    // Counts are UTF-16 units here: 40000 units go out as 16384, 16384 and 7232.
    writeWhole(wide.data(), wide.size(), 0x4000,
               [handle](const wchar_t* data, DWORD size, DWORD* written) {
                 return ::WriteConsoleW(handle, data, size, written, nullptr);
               });
    return;
  }
  writeWhole(text.data(), text.size(), 0x40000000,
             [handle](const char* data, DWORD size, DWORD* written) {
               return ::WriteFile(handle, data, size, written, nullptr);
             });
}

}  // namespace drennik::win32
