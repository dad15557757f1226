#pragma once

// The real system calls of the POSIX file system with faults injected on
// demand, in the manner of a forwarding wrapper, and a journal of the calls
// made: what a full disk, a failing sync or a file system without
// renameat2 look like to the code above.

#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform/posix/system_calls.h"

namespace drennik::fakes {

class FaultySystemCalls : public posix::SystemCalls {
 public:
  static constexpr int kAlways = -1;

  // Fails calls named `call` ("open", "write", "fsync", "ftruncate",
  // "renameNoReplace", "link", "unlink", "mkdir", "stat" ...) whose path, or
  // the path their descriptor was opened under, contains `path` ("" for
  // any).
  struct Fault {
    std::string call;
    std::string path;
    int error = ENOSPC;
    int after = 0;  // matching calls let through before the first failure
    int times = 1;  // failures, then the calls pass again; kAlways for no end
    // write: a failing call first takes this many bytes, always fewer than
    // it was given (a short write), and the next write of the descriptor
    // fails.
    std::size_t partial = 0;
  };

  void inject(const Fault& fault) { faults_.push_back(fault); }
  // Every call goes ahead again, the write after a short one included.
  void clearFaults() {
    faults_.clear();
    failNextWrite_.clear();
  }

  // One line per call: its name and path ("fsync data/3_x.vrk"), with the
  // byte count for writes ("write data/3_x.vrk 7"), and " failed" after a
  // failed call. Paths below `root` are shown relative to it.
  std::vector<std::string> journal;
  std::string root;
  // The journal lines of the calls on paths that contain `part`.
  std::vector<std::string> journalOf(const std::string& part) const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int ftruncate(int fd, off_t size) override;
  int close(int fd) override;
  int stat(const char* path, struct stat* info) override;
  int mkdir(const char* path, mode_t mode) override;
  int renameNoReplace(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;

 private:
  // The error of an injected failure of this call, 0 when it goes ahead.
  int injected(const std::string& call, const std::string& path, std::size_t* partial = nullptr);
  // Journals the call and passes its result on.
  template <typename Result>
  Result noted(const std::string& line, Result result);
  template <typename Call>
  auto forward(const std::string& call, const std::string& path, const std::string& line,
               Call real);
  std::string shown(const std::string& path) const;
  std::string pathOf(int fd) const;

  std::vector<Fault> faults_;
  std::map<int, std::string> paths_;  // open descriptors and their paths
  std::map<int, int> failNextWrite_;  // descriptor, error after a short write
};

// Puts the POSIX file system on `calls` under the fake platform.
void useSystemCalls(FakePlatform& fake, FaultySystemCalls& calls);

}  // namespace drennik::fakes
