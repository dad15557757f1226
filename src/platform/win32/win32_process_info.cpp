/*
 * Tells where the running executable lies, which arguments it got, what it uses, and whether it is
 * the only instance of its folder. The constructor cuts the arguments out of the command line once
 * and keeps the path, from which folder and name are cut on request. The claim goes from
 * programFolder() through instanceMutexName() to a kernel mutex, whose handle stays in mutex_
 * until destruction.
 */
#include "platform/win32/win32_process_info.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {

std::wstring argumentsText(const std::wstring& commandLine) {
  std::size_t at = 0;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const auto closing = commandLine.find(L'"', 1);
    if (closing == std::wstring::npos) return {};
    at = closing + 1;
  } else {
    at = commandLine.find_first_of(L" \t");
    if (at == std::wstring::npos) return {};
  }
  // Skips one blank at most: with two blanks before "run" the result is " run". When nothing
  // follows the program name, `at` equals the size and substr gives an empty text.
  if (at < commandLine.size() && (commandLine[at] == L' ' || commandLine[at] == L'\t')) ++at;
  return commandLine.substr(at);
}

std::string fileNameOf(const std::string& path) {
  const auto separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::wstring programFolderKey(const std::string& folder) {
  std::wstring folded = widen(folder);
  if (!folded.empty()) ::CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
  // FNV-1a: an object name cannot hold backslashes and is bounded in length.
  std::uint64_t hash = 14695981039346656037ULL;
  // Each step takes a whole UTF-16 unit, not a byte. Another way of hashing gives other keys, and
  // copies of the program that differ in it would not meet.
  for (const wchar_t c : folded) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ULL;
  }
  wchar_t key[32];
  std::swprintf(key, 32, L"drennik-%016llx", static_cast<unsigned long long>(hash));
  return key;
}

std::wstring instanceMutexName(const std::string& folder) {
  return L"Global\\" + programFolderKey(folder);
}

Win32ProcessInfo::Win32ProcessInfo(std::string executablePath, const std::wstring& commandLine)
    : executablePath_(std::move(executablePath)), arguments_(narrow(argumentsText(commandLine))) {}

Win32ProcessInfo::~Win32ProcessInfo() {
  if (mutex_ != nullptr) ::CloseHandle(mutex_);
}

std::string Win32ProcessInfo::currentExecutable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) failWithLastError("read the path of", "the executable");
    // A truncated path returns the full buffer size, so only a smaller length means a complete
    // one. The sizes tried go 260, 1040, 4160 and on.
    if (length < buffer.size()) {
      buffer.resize(length);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 4);  // truncated: try a larger buffer
  }
  throw std::runtime_error("cannot read the path of the executable: path too long");
}

std::string Win32ProcessInfo::programFolder() const {
  const auto separator = executablePath_.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  // The folder of "C:\drennik.exe" is "C:\": "C:" alone names the current
  // folder of drive C.
  if (separator == 2 && executablePath_[1] == ':') return executablePath_.substr(0, 3);
  return executablePath_.substr(0, separator);
}

std::string Win32ProcessInfo::exeName() const { return fileNameOf(executablePath_); }

bool Win32ProcessInfo::claimSingleInstance() {
  if (mutex_ != nullptr) return true;
  const std::wstring name = instanceMutexName(programFolder());
  // Created without an owner (FALSE): the claim is that the name exists, so no thread has to
  // release it.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  // Read at once, as after a success too it tells whether the name existed before.
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) {
    if (error == ERROR_ACCESS_DENIED) return false;
    ::SetLastError(error);
    failWithLastError("create the single-instance mutex of", programFolder());
  }
  // The handle is closed because it would keep the name alive after the other instance has ended.
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  mutex_ = mutex;
  return true;
}

// The three queries stand alone: one that fails leaves its field untouched, and one success is
// enough to set `known`.
ProcessUsage Win32ProcessInfo::usage() const {
  ProcessUsage usage;
  HANDLE self = ::GetCurrentProcess();
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) {
    usage.openFiles = handles;
    usage.known = true;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    usage.residentBytes = memory.WorkingSetSize;
    usage.known = true;
  }
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(self, &created, &ended, &kernel, &user)) {
    // Joins the two 32-bit halves into one count; 25,000,000 ticks of kernel and user time
    // together give 2.5 seconds.
    const auto ticks = [](const FILETIME& time) {
      return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    usage.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
    usage.known = true;
  }
  return usage;
}

}  // namespace drennik::win32
