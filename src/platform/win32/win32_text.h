#pragma once

#include <string>

namespace drennik::win32 {

// The program keeps every text in UTF-8 and hands UTF-16 to every Win32
// call. Invalid sequences become U+FFFD; neither conversion throws for them.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// The system's description of a Win32 error code, one line without the
// final full stop and line break ("The system cannot find the file
// specified"); "error N" when the system has none.
std::string errorText(unsigned long error);

// A failure of a Win32 call that names what was done and the path:
// "cannot create C:\data\x.vrk: Access is denied". Takes GetLastError().
[[noreturn]] void failWithLastError(const std::string& what, const std::string& path);

}  // namespace drennik::win32
