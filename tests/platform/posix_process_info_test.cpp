#include "platform/posix/posix_process_info.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "fakes/fake_platform.h"
#include "platform/posix/runtime_folder.h"
#include "support/temp_folder.h"

namespace drennik::posix {
namespace {

namespace fs = std::filesystem;

TEST(PosixProcessInfo, SplitsTheExecutableAndJoinsTheArgumentsAsGiven) {
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
    std::string folder;
    std::string exe;
    std::string commandLine;
  };
  for (const Case& c : {
           Case{"/opt/tarvesk/drennik", {"--install"}, "/opt/tarvesk", "drennik", "--install"},
           Case{"/opt/a b/drennik.bin",
                {" --Debug", "x  "},
                "/opt/a b",
                "drennik.bin",
                " --Debug x  "},
           Case{"/opt/drennik", {}, "/opt", "drennik", ""},
           Case{"/opt/drennik", {"", ""}, "/opt", "drennik", " "},
           Case{"/drennik", {"--debug"}, "/", "drennik", "--debug"},
       }) {
    PosixProcessInfo info(c.executable, c.arguments);
    EXPECT_EQ(info.programFolder(), c.folder) << c.executable;
    EXPECT_EQ(info.exeName(), c.exe) << c.executable;
    EXPECT_EQ(info.commandLine(), c.commandLine) << c.executable;
    EXPECT_EQ(info.pathSeparator(), '/');
  }
}

TEST(PosixProcessInfo, CurrentExecutableIsTheRealFileOfThisProcess) {
  const std::string executable = PosixProcessInfo::currentExecutable();
  ASSERT_FALSE(executable.empty());
  EXPECT_EQ(executable.front(), '/');
  EXPECT_TRUE(fs::is_regular_file(executable));
  EXPECT_EQ(fs::path(executable).filename(), "platform_tests");
}

TEST(PosixProcessInfo, UsageCountsTheDescriptorsHeldAndTheMemoryAndTimeUsed) {
  const PosixProcessInfo process(PosixProcessInfo::currentExecutable(), {});
  const ProcessUsage before = process.usage();
  ASSERT_TRUE(before.known);
  const int held = ::dup(0);
  ASSERT_GE(held, 0);
  const ProcessUsage after = process.usage();
  ::close(held);
  EXPECT_EQ(after.openFiles, before.openFiles + 1) << "not the one that lists them";
  EXPECT_EQ(process.usage().openFiles, before.openFiles);
  EXPECT_GT(after.residentBytes, std::uint64_t{1} << 20);
  EXPECT_GT(after.cpuSeconds, 0.0);
}

TEST(PosixProcessInfo, OneClaimPerProgramFolder) {
  support::TempFolder first;
  support::TempFolder second;
  auto holder =
      std::make_unique<PosixProcessInfo>(first.str() + "/drennik", std::vector<std::string>{});
  PosixProcessInfo rival(first.str() + "/drennik", {});
  PosixProcessInfo renamed(first.str() + "/other-name", {});
  PosixProcessInfo elsewhere(second.str() + "/drennik", {});

  EXPECT_TRUE(holder->claimSingleInstance());
  EXPECT_TRUE(holder->claimSingleInstance());  // held already
  EXPECT_FALSE(rival.claimSingleInstance());
  EXPECT_FALSE(renamed.claimSingleInstance());
  EXPECT_TRUE(elsewhere.claimSingleInstance());

  holder.reset();  // the claim ends with its holder
  EXPECT_TRUE(rival.claimSingleInstance());
}

TEST(PosixProcessInfo, ClaimInAMissingFolderThrows) {
  support::TempFolder folder;
  PosixProcessInfo info(folder.str() + "/missing/drennik", {});
  EXPECT_THROW(info.claimSingleInstance(), std::runtime_error);
}

// The claim in a child that cannot write the program folder nor the lock
// file: 0 claimed, 1 held by another, 2 failed. As root the child becomes
// nobody; otherwise the folder is made read-only.
int claimWithoutWriteAccess(const support::TempFolder& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
        ::_exit(3);
    }
    try {
      PosixProcessInfo info(folder.str() + "/drennik", {});
      ::_exit(info.claimSingleInstance() ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A lock file that a root run left, or a folder the user cannot write,
// refused every mode at the single-instance check.
TEST(PosixProcessInfo, ClaimNeedsNoWriteAccessToAnExistingLockFile) {
  support::TempFolder folder;
  auto holder =
      std::make_unique<PosixProcessInfo>(folder.str() + "/drennik", std::vector<std::string>{});
  ASSERT_TRUE(holder->claimSingleInstance());  // creates the lock file
  if (::geteuid() != 0)
    fs::permissions(folder.path(), fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(claimWithoutWriteAccess(folder), 1);
  holder.reset();
  EXPECT_EQ(claimWithoutWriteAccess(folder), 0);
}

// The service (given $RUNTIME_DIRECTORY), a run from a shell and the
// --status client (given none) must meet at one lock and one socket.
TEST(RuntimeFolder, TheEnvironmentThenTheProgramFoldersLinkThenTheProgramFolder) {
  support::TempFolder folder;
  const std::string program = folder.str() + "/opt";
  fs::create_directories(program);
  EXPECT_EQ(runtimeFolderOf(program, ""), program);
  EXPECT_FALSE(hasPackagedLayout(program));
  EXPECT_EQ(runtimeFolderOf(program, "/run/x:/run/y"), "/run/x");

  fs::create_directory_symlink(folder.str() + "/run", program + "/run");  // dangling: no service
  EXPECT_TRUE(hasPackagedLayout(program));
  EXPECT_EQ(runtimeFolderOf(program, ""), folder.str() + "/run");
  fs::remove(program + "/run");
  fs::create_directory_symlink("../run", program + "/run");
  EXPECT_EQ(runtimeFolderOf(program, ""), program + "/../run");
}

// The runtime folder that systemd removes at the stop is made again by a run
// from a shell, whose lock a service started meanwhile then meets.
TEST(RuntimeFolder, TheLockIsTakenInTheRuntimeFolderAndMakesItWhenMissing) {
  support::TempFolder folder;
  const std::string runtime = folder.str() + "/run";
  auto shell = std::make_unique<PosixProcessInfo>(folder.str() + "/drennik",
                                                  std::vector<std::string>{}, runtime);
  ASSERT_TRUE(shell->claimSingleInstance());
  EXPECT_TRUE(fs::exists(runtime + "/" + PosixProcessInfo::kLockFileName));
  EXPECT_FALSE(fs::exists(folder.str() + "/" + PosixProcessInfo::kLockFileName));
  PosixProcessInfo service(folder.str() + "/drennik", {}, runtime);
  EXPECT_FALSE(service.claimSingleInstance());
  shell.reset();
  EXPECT_TRUE(service.claimSingleInstance());
}

}  // namespace
}  // namespace drennik::posix
