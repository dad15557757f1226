#pragma once

// A child process for the tests and the benchmarks that run the real
// binaries (POSIX only).

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drennik::support {

// Where one standard stream of a child goes: a file the child opens (files
// it makes get mode 0644), or a descriptor of this process.
struct ChildStream {
  static ChildStream null() { return {"/dev/null", -1, O_RDWR}; }
  // By default a file for output, made or emptied; a terminal, say, takes
  // O_WRONLY | O_NOCTTY.
  static ChildStream file(std::string path, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    return {std::move(path), -1, flags};
  }
  static ChildStream descriptor(int fd) { return {{}, fd, 0}; }

  std::string path;
  int fd = -1;
  int flags = 0;
};

struct ChildOptions {
  ChildStream in = ChildStream::null();
  ChildStream out = ChildStream::null();
  ChildStream err = ChildStream::null();
  // The child's whole environment (NAME=value entries); none: this process's.
  std::optional<std::vector<std::string>> environment;
};

// Spawned without a shell: argv[0] is the program, looked up on PATH when it
// holds no slash. The child starts with every signal at its default
// disposition and none blocked, whatever this process has set up. A child
// still running when the object goes is killed and reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the spawn failed; `startError` is then its errno value.
  bool started() const { return pid_ > 0; }
  int startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // Sends the signal while the child has not been reaped.
  void signal(int number) const;

  // True while the child has not ended; reaps it once it has.
  bool running();
  // The wait status once the child has ended and been reaped.
  std::optional<int> status() const { return status_; }

  // Polls every `step` until the child has ended or `bound` has passed.
  // True once it has ended.
  bool waitForEnd(std::chrono::nanoseconds bound,
                  std::chrono::nanoseconds step = std::chrono::milliseconds(5));
  // Waits as long as it takes; the wait status (-1 when never started).
  int wait();
  // Sends `signal` (0: none) and waits up to `bound` for the end; kills the
  // child after that. True when it ended within the bound.
  bool end(int signal, std::chrono::nanoseconds bound,
           std::chrono::nanoseconds step = std::chrono::milliseconds(5));

 private:
  pid_t pid_ = -1;
  int startError_ = 0;
  std::optional<int> status_;
};

}  // namespace drennik::support
