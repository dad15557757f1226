/*
 * Answers what the running process is and uses, and keeps a second instance from running on the
 * same runtime folder. The paths derive from the executable path given at construction, while
 * limits and usage are read from the system at each call. The claim is a file lock tied to an open
 * descriptor, which the object holds from a successful claim until its destruction.
 */
#include "platform/posix/posix_process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace drennik::posix {

// An empty runtime folder falls back to the program's folder. programFolder() reads
// executablePath_, which must therefore be declared before runtimeFolder_.
PosixProcessInfo::PosixProcessInfo(std::string executablePath, std::vector<std::string> arguments,
                                   std::string runtimeFolder)
    : executablePath_(std::move(executablePath)),
      arguments_(std::move(arguments)),
      runtimeFolder_(runtimeFolder.empty() ? programFolder() : std::move(runtimeFolder)) {}

PosixProcessInfo::~PosixProcessInfo() {
  // Closing the descriptor gives up the lock; the lock file itself stays.
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string PosixProcessInfo::currentExecutable() {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 16; ++attempt) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      throw std::runtime_error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    }
    // readlink neither terminates the text nor reports a cut, so a full buffer counts as cut: 256
    // bytes in a buffer of 256 lead to another try with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly truncated: try a larger buffer
  }
  throw std::runtime_error("cannot read /proc/self/exe: path too long");
}

std::string PosixProcessInfo::programFolder() const {
  const auto slash = executablePath_.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/prog" the part before the slash is empty, yet the folder is the root.
  if (slash == 0) return "/";
  return executablePath_.substr(0, slash);
}

std::string PosixProcessInfo::exeName() const {
  const auto slash = executablePath_.find_last_of('/');
  return slash == std::string::npos ? executablePath_ : executablePath_.substr(slash + 1);
}

std::string PosixProcessInfo::commandLine() const {
  std::string line;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (i > 0) line += ' ';
    line += arguments_[i];
  }
  // Arguments are joined without quoting, so one that contains a space looks like two.
  return line;
}

std::uint64_t PosixProcessInfo::openFileLimit() const {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    // An unreadable limit counts as no limit.
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

ProcessUsage PosixProcessInfo::usage() const {
  ProcessUsage usage;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++entries;
    }
    ::closedir(fds);
    // With 13 entries listed, one belongs to opendir itself, which leaves 12.
    usage.openFiles = entries > 0 ? entries - 1 : 0;  // not the one that lists them
    usage.known = true;
  }
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      // The second field counts pages: 2560 pages of 4096 bytes are 10485760 bytes.
      usage.residentBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      usage.known = true;
    }
    std::fclose(statm);
  }
  rusage used{};
  if (::getrusage(RUSAGE_SELF, &used) == 0) {
    // User and system time are added: 2.6 s and 1.7 s give 4.3.
    usage.cpuSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    usage.known = true;
  }
  return usage;
}

bool PosixProcessInfo::claimSingleInstance() {
  // A second open would get a lock of its own that conflicts with the one already held, so a
  // repeated claim must end here.
  if (lockFd_ >= 0) return true;
  const std::string path = runtimeFolder_ + "/" + kLockFileName;
  // A lock needs no write access: a lock file that another user (root) left,
  // or one in a folder this user cannot write, serves all the same.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  // A runtime folder that systemd removed when the service stopped is made
  // again by a run from a shell, so that a service started meanwhile meets
  // its lock there.
  if (fd < 0 && errno == ENOENT && runtimeFolder_ != programFolder() &&
      ::mkdir(runtimeFolder_.c_str(), 0755) == 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  int result = -1;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result < 0 && errno == EINTR);
  if (result == 0) {
    // The descriptor stays open because the lock lasts only as long as it does.
    lockFd_ = fd;
    return true;
  }
  // Saved first, since close may change errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
}

}  // namespace drennik::posix
