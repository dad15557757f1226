/*
 * Checks the findings on whether the service's user can do what a start needs: read the INI, write
 * the data folder and log, open enough files and keep the disk reserve. The fixture works on a
 * real temporary folder, while the user's rights and file limit come from a fake account, so
 * refusals need no real permission changes. check() loads an INI and passes it with the paths to
 * CheckStartNeeds, and texts() flattens the result so that one comparison covers severity, wording
 * and order. The last test takes the same road from the --check argument to the printed output.
 */
#include "service/start_needs_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "service/numeric_value.h"
#include "service/tcp_client_svc.h"
#include "support/native_file_system.h"
#include "support/temp_folder.h"

namespace drennik {
namespace {

using fakes::FakeServiceAccount;
using support::TempFolder;
using Severity = Finding::Severity;

class StartNeeds : public testing::Test {
 protected:
  // The paths are merely named here. The data folder and the log do not exist, and a check must
  // cope with that.
  StartNeeds() {
    paths.ini = folder.str() + "/drennik.ini";
    paths.dataFolder = folder.str() + "/data";
    paths.logFile = folder.str() + "/drennik.log";
  }

  std::vector<Finding> check(const std::string& content) {
    // The file is readable for the test process, so load() succeeds even when the account is set
    // to refuse it; the refusal is for CheckStartNeeds to find.
    folder.write("drennik.ini", content);
    IniFile ini(*files);
    ini.setPath(paths.ini);
    EXPECT_EQ(ini.load(), 1);
    return CheckStartNeeds(ini, paths, account, *files);
  }

  static std::string texts(const std::vector<Finding>& findings) {
    std::string all;
    for (const Finding& finding : findings) {
      all += (finding.severity == Severity::kError ? "error: " : "warning: ") + finding.text + "\n";
    }
    return all;
  }

  TempFolder folder;
  std::unique_ptr<FileSystem> files = support::nativeFileSystem();
  FakeServiceAccount account;
  StartPaths paths;
};

TEST_F(StartNeeds, NothingToSayWhenTheServiceMayDoAllItNeeds) {
  EXPECT_EQ(texts(check("[TCP Service]\n1=127.0.0.1:1\n")), "");
}

// Each problem names the user, the path and the reason; the start fails (or
// keeps no ticket) on the first two, and runs with the others.
TEST_F(StartNeeds, EachProblemNamesTheUserThePathAndTheReason) {
  account.unreadable[paths.ini] = "Permission denied";
  account.unwritable[paths.dataFolder] = "Permission denied (at /var/lib/drennik)";
  account.unwritable[paths.logFile] = "Read-only file system";
  account.fileLimit = 60;
  // Key 3 appears twice but counts once, and extension is no link, which leaves 3 links. They need
  // 2 * 3 + 64 = 70 descriptors, more than the limit of 60.
  const auto findings = check("[TCP Service]\n1=a:1\n2=b:1\n3=c:1\n3=c:2\nextension=.dat\n");
  EXPECT_EQ(texts(findings),
            "error: the service's user drennik cannot read " + paths.ini +
                ": Permission denied\n"
                "error: the service's user drennik cannot write in the data folder " +
                paths.dataFolder +
                ": Permission denied (at /var/lib/drennik); no ticket file can be kept\n"
                "warning: the service's user drennik cannot write " +
                paths.logFile +
                ": Read-only file system; the entries go to the journal only\n"
                "warning: the open-file limit of 60 cannot hold 3 links: raise it to at least " +
                std::to_string(descriptorsNeeded(3)) +
                " (LimitNOFILE= of the unit), or links stay closed\n");
  // The two errors decide this; warnings by themselves let the service run.
  EXPECT_TRUE(startWouldFail(findings));
}

TEST_F(StartNeeds, TheReserveMustFindRoomOnTheDiskOfTheDataFolder) {
  // The largest reserve, far above what the disk has: other work on the
  // machine may free space meanwhile.
  const std::uint64_t free = files->freeSpace(folder.str()) >> 20;
  // The test needs a reserve that cannot fit. It is skipped unless the largest one is more than
  // twice the free space, so the result holds even if that space doubles before the check.
  if (free * 2 >= static_cast<std::uint64_t>(kMaxReserveMiB)) GTEST_SKIP() << "a disk too large";
  const std::string wanted = std::to_string(kMaxReserveMiB);
  // No data folder yet: the disk of the program folder counts.
  const std::string text = texts(check("[TCP Service]\ndisk_reserve_mb=" + wanted + "\n"));
  // The text is matched in parts because the amount of free space between them changes from run to
  // run.
  EXPECT_NE(text.find("warning: the disk of " + folder.str() + " has "), std::string::npos) << text;
  EXPECT_NE(text.find("for the disk reserve of " + wanted + " MiB (disk_reserve_mb, " +
                      paths.dataFolder + "/.drennik.reserve)"),
            std::string::npos)
      << text;
  // A reserve of 0 asks for no room and 1 MiB is expected to fit. Neither INI has a link, and that
  // too yields no finding here.
  EXPECT_EQ(texts(check("[TCP Service]\ndisk_reserve_mb=0\n")), "");
  EXPECT_EQ(texts(check("[TCP Service]\ndisk_reserve_mb=1\n")), "");
}

// --check: the INI file's findings, then what the service's user will meet.
TEST(CheckCommand, ReportsWhatTheServicesUserWillMeetAndFailsOnAnError) {
  fakes::FakePlatform fake;
  fake.process.arguments = "--check";
  fake.writeIni("[TCP Service]\n1=127.0.0.1:1\n");
  const std::string data = fake.folder.str() + "/data";
  fake.account.unwritable[data] = "Permission denied";
  TCPClientSvc svc(fake.view());
  // The argument makes Form_Load run the check and print it, so no start event is needed. A single
  // error is enough for exit code 1.
  svc.Form_Load();
  EXPECT_EQ(svc.exitCode(), 1);
  const std::string ini = fake.folder.str() + "/drennik.ini";
  EXPECT_EQ(fake.desktop.output,
            ini + ": error: the service's user drennik cannot write in the data folder " + data +
                ": Permission denied; no ticket file can be kept\n" + ini +
                ": 1 error, 0 warnings: the start would fail, reporting the one above\n");
}

}  // namespace
}  // namespace drennik
