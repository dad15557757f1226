#pragma once

#include <string>
#include <vector>

#include "platform/process_info.h"

namespace drennik::posix {

// ProcessInfo of a POSIX process. The single-instance claim is an exclusive
// flock on kLockFileName in the runtime folder (the program folder, or the
// folder its link leads to: see runtime_folder.h), held by an open file
// description until the process ends; it goes with the process however it
// ends, and copies in different folders do not meet.
class PosixProcessInfo : public ProcessInfo {
 public:
  static constexpr const char* kLockFileName = ".drennik.lock";

  // `executablePath` is absolute; `arguments` exclude the program name.
  // `runtimeFolder` holds the lock; the program folder when empty.
  PosixProcessInfo(std::string executablePath, std::vector<std::string> arguments,
                   std::string runtimeFolder = "");
  ~PosixProcessInfo() override;
  PosixProcessInfo(const PosixProcessInfo&) = delete;
  PosixProcessInfo& operator=(const PosixProcessInfo&) = delete;

  // The real executable of this process (/proc/self/exe resolved, so
  // symbolic links and the way it was started make no difference). Throws
  // when it cannot be read.
  static std::string currentExecutable();

  std::string programFolder() const override;
  std::string exeName() const override;
  std::string commandLine() const override;
  char pathSeparator() const override { return '/'; }
  // The soft RLIMIT_NOFILE, which the program raises to the hard one at
  // start.
  std::uint64_t openFileLimit() const override;
  // The entries of /proc/self/fd, the resident pages of /proc/self/statm,
  // and getrusage's user and system time.
  ProcessUsage usage() const override;
  bool claimSingleInstance() override;

  const std::string& executablePath() const { return executablePath_; }
  // The folder of the lock and the control socket.
  const std::string& runtimeFolder() const { return runtimeFolder_; }

 private:
  std::string executablePath_;
  std::vector<std::string> arguments_;
  std::string runtimeFolder_;
  int lockFd_ = -1;
};

}  // namespace drennik::posix
