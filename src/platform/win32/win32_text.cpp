/*
 * Converts text between UTF-8 and the UTF-16 of Win32 calls, and turns the last error of a call
 * into an exception. failWithLastError() reads the code, has errorText() put it into words and
 * picks the exception type by the code.
 */
#include "platform/win32/win32_text.h"

#include <windows.h>

#include <stdexcept>

#include "platform/file_system.h"

namespace drennik::win32 {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call only measures. As the size is passed in, no terminator is counted, and a null
  // inside the text does not end it.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

std::string errorText(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages tend to end in a full stop and a line break: "Access is denied.\r\n" becomes
  // "Access is denied", fit to stand inside a longer message.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(error);
  return narrow(text);
}

void failWithLastError(const std::string& what, const std::string& path) {
  // Read before the texts are built, since that makes calls which can change the last error.
  const DWORD error = ::GetLastError();
  const std::string description = "cannot " + what + " " + path + ": " + errorText(error);
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
    throw NoSpaceError(description);
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    throw NotFoundError(description, errorText(error));
  }
  throw FileError(description, errorText(error));
}

}  // namespace drennik::win32
