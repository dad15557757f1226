#include "platform/posix/posix_process_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "fakes/fake_platform.h"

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

TEST(PosixProcessInfo, OneClaimPerProgramFolder) {
  fakes::TempFolder first;
  fakes::TempFolder second;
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
  fakes::TempFolder folder;
  PosixProcessInfo info(folder.str() + "/missing/drennik", {});
  EXPECT_THROW(info.claimSingleInstance(), std::runtime_error);
}

}  // namespace
}  // namespace drennik::posix
