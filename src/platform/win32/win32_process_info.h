#pragma once

#include <cstdint>
#include <string>

#include "platform/process_info.h"

namespace drennik::win32 {

// The arguments of a Win32 command line as one text: everything after the
// program name and the blank that ends it, as the user typed it. The
// program name ends at its closing quote when it begins with one, otherwise
// at the first blank or tab.
std::wstring argumentsText(const std::wstring& commandLine);

// The last part of a path, after its last backslash or slash.
std::string fileNameOf(const std::string& path);

// What names the kernel objects of a program folder ("drennik-" and 16 hex
// digits): the same for one folder spelt in two ways, different for
// different folders.
std::wstring programFolderKey(const std::string& folder);

// The name of the single-instance mutex of a program folder: the folder
// case-folded, so that one folder spelt in two ways is one claim, in the
// Global namespace, so that a service and a user's run meet.
std::wstring instanceMutexName(const std::string& folder);

// ProcessInfo of a Win32 process. The single-instance claim is a named
// mutex keyed by the program folder, held until the process ends; copies in
// different folders do not meet. A mutex that another account holds and
// this one may not open counts as another instance.
class Win32ProcessInfo : public ProcessInfo {
 public:
  // `executablePath` is absolute; `commandLine` is the whole Win32 command
  // line, program name included.
  Win32ProcessInfo(std::string executablePath, const std::wstring& commandLine);
  ~Win32ProcessInfo() override;
  Win32ProcessInfo(const Win32ProcessInfo&) = delete;
  Win32ProcessInfo& operator=(const Win32ProcessInfo&) = delete;

  // The executable of this process (GetModuleFileNameW). Throws when it
  // cannot be read.
  static std::string currentExecutable();

  std::string programFolder() const override;
  std::string exeName() const override;
  std::string commandLine() const override { return arguments_; }
  char pathSeparator() const override { return '\\'; }
  const char* lineEnd() const override { return "\r\n"; }
  // Files and sockets are handles, which Windows sets no per-process limit
  // for.
  std::uint64_t openFileLimit() const override { return UINT64_MAX; }
  // The process's handle count, its working set and its user and kernel
  // time.
  ProcessUsage usage() const override;
  bool claimSingleInstance() override;

  const std::string& executablePath() const { return executablePath_; }

 private:
  std::string executablePath_;
  std::string arguments_;
  void* mutex_ = nullptr;
};

}  // namespace drennik::win32
