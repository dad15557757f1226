/*
 * Starts a child with posix_spawnp and follows it until it has been reaped. The constructor leaves
 * either a pid or an error number; after that running() and wait() collect the wait status, and
 * once status_ is set the pid is not used again. waitForEnd() polls running(), and end() and the
 * destructor build on these to make sure no child is left behind.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "support/child_process.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace drennik::support {

namespace {

int addStream(posix_spawn_file_actions_t& actions, int target, const ChildStream& stream) {
  if (stream.fd >= 0) return posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
  return posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), stream.flags,
                                          0644);
}

// The result points into `texts`, which must outlive it unchanged. The closing null pointer is how
// the spawn call finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> all;
  all.reserve(texts.size() + 1);
  for (auto& text : texts) all.push_back(text.data());
  all.push_back(nullptr);
  return all;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> args = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigset_t none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the signal set and mask above would be ignored and the child would inherit
  // this process's.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // An empty list would pass a null program name to the spawn call.
  int error = arguments.empty() ? EINVAL : 0;
  if (error == 0) error = addStream(actions, STDIN_FILENO, options.in);
  if (error == 0) error = addStream(actions, STDOUT_FILENO, options.out);
  if (error == 0) error = addStream(actions, STDERR_FILENO, options.err);
  if (error == 0) {
    // Returns the error number rather than setting errno. An environment that is given but empty
    // is passed as empty, not replaced by this process's.
    error = ::posix_spawnp(&pid_, args.front(), &actions, &attributes, args.data(),
                           options.environment ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    // After a failed spawn the pid is unspecified, so it is reset.
    pid_ = -1;
    startError_ = error;
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      startError_(other.startError_),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // The child held so far moves to `other` and is ended when that object goes.
  std::swap(pid_, other.pid_);
  std::swap(startError_, other.startError_);
  std::swap(status_, other.status_);
  return *this;
}

void ChildProcess::signal(int number) const {
  // A reaped pid may already belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

bool ChildProcess::waitForEnd(std::chrono::nanoseconds bound, std::chrono::nanoseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The end is tested before the deadline, so a bound of zero still reports a child that has
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (!status_) {
    if (::waitpid(pid_, &status, 0) == pid_) {
      status_ = status;
    } else if (errno != EINTR) {
      // An interrupted wait is repeated; other errors give up.
      return -1;
    }
  }
  return *status_;
}

bool ChildProcess::end(int signal, std::chrono::nanoseconds bound, std::chrono::nanoseconds step) {
  if (signal != 0) this->signal(signal);
  if (waitForEnd(bound, step)) return true;
  this->signal(SIGKILL);
  // Reaps the killed child, so no zombie remains.
  wait();
  return false;
}

}  // namespace drennik::support
