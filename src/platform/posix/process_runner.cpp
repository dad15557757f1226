/*
 * Starts a program directly with posix_spawnp and blocks until it ends, so that its arguments
 * arrive without a shell's quoting or expansion. SpawnSetup owns the two spawn objects;
 * runProgram() fills them, spawns the child and turns its wait status into one int.
 */
#include "platform/posix/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace drennik::posix {

namespace {

// The spawn attributes and file actions, destroyed on every exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    okActions_ = posix_spawn_file_actions_init(&actions_) == 0;
    okAttributes_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    // Only what was initialised is destroyed, so a half-finished setup can be dropped when ok() is
    // false.
    if (okActions_) posix_spawn_file_actions_destroy(&actions_);
    if (okAttributes_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return okActions_ && okAttributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool okActions_ = false;
  bool okAttributes_ = false;
};

}  // namespace

int runProgram(const std::vector<std::string>& argv, bool quietStdout) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes char* but does not change the strings; argv owns them and outlives the
  // call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok()) return -1;
  if (posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
      0) {
    return -1;
  }
  if (quietStdout && posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null",
                                                      O_WRONLY, 0) != 0) {
    return -1;
  }
  // The child starts with default dispositions and an empty mask, whatever
  // this process (which ignores SIGPIPE, for one) has set up.
  sigset_t defaults;
  sigset_t none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  posix_spawnattr_setsigmask(setup.attributes(), &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  if (posix_spawnp(&child, args[0], setup.actions(), setup.attributes(), args.data(), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait while the child is still unreaped, so
  // the wait is repeated.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as in a shell; a plain exit status of 137 looks the
  // same to the caller.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace drennik::posix
