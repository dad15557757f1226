/*
 * Judges by number whether a service account could read or write given paths. An Identity with a
 * uid, groups and optionally a list of writable folders goes into PosixServiceAccount, whose
 * answers are an empty string when access is granted and the reason when it is not. The fixture
 * lays out real files with chosen owners and modes, so its tests need root but never switch user.
 * The last test covers the step before that, where unitIdentity derives an Identity from the text
 * of a systemd unit.
 */
#include "platform/posix/posix_service_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fakes/fake_platform.h"
#include "platform/posix/systemd_unit.h"
#include "support/temp_folder.h"

namespace drennik::posix {
namespace {

namespace fs = std::filesystem;

// Ids that stand for the service's user and its group, a billing user in
// that group, and a stranger; none needs to exist, since the modes are
// judged by number.
constexpr uid_t kService = 61001;
constexpr gid_t kGroup = 61001;
constexpr uid_t kBilling = 61002;
constexpr uid_t kStranger = 61003;

// The caller passes the whole group list, primary group included, because nothing is looked up for
// these made-up ids.
Identity as(uid_t uid, std::vector<gid_t> groups) {
  Identity identity;
  identity.who = "uid " + std::to_string(uid);
  identity.uid = uid;
  identity.groups = std::move(groups);
  identity.openFileLimit = 65600;
  return identity;
}

// The package's layout in a temporary folder: root's program folder with
// drennik.ini root:group 0640, the data folder 2770 and the log folder 0750
// of the service, reached through links.
class ServiceAccess : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    const std::string base = folder.str();
    made(base + "/opt", 0, 0, 0755);
    // Mode 0750 lets the group pass through var but gives others nothing, which is where the
    // stranger is stopped.
    made(base + "/var", kService, kGroup, 0750);
    made(base + "/var/data", kService, kGroup, 02770);
    made(base + "/var/log", kService, kGroup, 0750);
    folder.write("opt/drennik.ini", "[TCP Service]\n");
    ASSERT_EQ(::chown((base + "/opt/drennik.ini").c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod((base + "/opt/drennik.ini").c_str(), 0640), 0);
    fs::create_directory_symlink(base + "/var/data", base + "/opt/data");
    fs::create_symlink(base + "/var/log/drennik.log", base + "/opt/drennik.log");  // dangling
  }
  // Returns void because the ASSERT_ macros need it. The explicit chmod sets the exact bits,
  // whatever the process umask took away when the folder was made.
  static void made(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string path(const std::string& relative) const { return folder.str() + "/" + relative; }

  support::TempFolder folder;
};

TEST_F(ServiceAccess, TheServiceReadsItsIniAndWritesItsDataAndLogButNotTheProgram) {
  PosixServiceAccount service(as(kService, {kGroup}));
  EXPECT_EQ(service.cannotRead(path("opt/drennik.ini")), "");
  EXPECT_EQ(service.cannotWriteIn(path("opt/data")), "");
  EXPECT_EQ(service.cannotWrite(path("opt/drennik.log")), "");  // made in var/log
  // The group bits of 0640 allow reading only, and the owner is root.
  EXPECT_EQ(service.cannotWrite(path("opt/drennik.ini")), "Permission denied");
  EXPECT_EQ(service.cannotWriteIn(path("opt")), "Permission denied");
}

TEST_F(ServiceAccess, TheBillingGroupTakesFilesAndAStrangerIsKeptOutOnTheWay) {
  PosixServiceAccount billing(as(kBilling, {kGroup}));
  EXPECT_EQ(billing.cannotWriteIn(path("opt/data")), "");
  PosixServiceAccount stranger(as(kStranger, {kStranger}));
  EXPECT_EQ(stranger.cannotRead(path("opt/drennik.ini")), "Permission denied");
  // The stranger may search opt (0755) and follow the link, but the real path runs through var, so
  // the reason names var and not the data folder.
  EXPECT_EQ(stranger.cannotWriteIn(path("opt/data")), "Permission denied (at " + path("var") + ")");
  // A missing file is told apart from a forbidden one, since opt itself can be searched by anyone.
  EXPECT_EQ(stranger.cannotRead(path("opt/absent.ini")), "No such file or directory");
}

TEST_F(ServiceAccess, TheUnitsReadWritePathsBoundWhatIsWritable) {
  Identity confined = as(kService, {kGroup});
  // The list names the real folder, while the checks below go through links in opt, so links must
  // be followed before comparing. The data folder's mode would allow the write; only this list
  // forbids it.
  confined.writable = {path("var/log")};
  PosixServiceAccount service(confined);
  EXPECT_EQ(service.cannotWrite(path("opt/drennik.log")), "");
  EXPECT_NE(service.cannotWriteIn(path("opt/data")).find("is read-only to the service"),
            std::string::npos);
}

TEST_F(ServiceAccess, ALinkToAMissingDataFolderOrAMissingUserIsNamed) {
  // The folder is empty, so remove deletes it and leaves opt/data dangling. A log file may be
  // absent, but a folder to write in must exist.
  fs::remove(path("var/data"));
  PosixServiceAccount service(as(kService, {kGroup}));
  EXPECT_EQ(service.cannotWriteIn(path("opt/data")),
            "the link leads to " + path("var/data") + ", which does not exist");
  Identity nobody = as(kService, {kGroup});
  // A missing user outweighs the file modes, which would let this uid read the INI.
  nobody.missing = "the user drennik does not exist";
  EXPECT_EQ(PosixServiceAccount(nobody).cannotRead(path("opt/drennik.ini")),
            "the user drennik does not exist");
}

// The unit decides who the service is: its User= and Group=, what it may
// write, its open-file limit; a unit of another program says nothing.
TEST(UnitIdentity, TakenFromTheUnitThatStartsThisProgram) {
  // Naming root as the user gives the packaged layout with an account that can be looked up as uid
  // 0.
  const auto packaged = serviceUnitText("d", "/opt/drennik/drennik", "root");
  const auto identity = unitIdentity(*packaged, "/opt/drennik/drennik");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->who, "the service's user root");
  EXPECT_EQ(identity->uid, 0U);
  EXPECT_FALSE(identity->overrides);  // the unit grants no capability
  EXPECT_EQ(identity->groups.front(), 0U);
  EXPECT_EQ(identity->openFileLimit, 65600U);
  for (const char* made : {"/var/lib/root", "/var/log/root", "/run/root"}) {
    EXPECT_NE(std::find(identity->writable.begin(), identity->writable.end(), made),
              identity->writable.end())
        << made;
  }
  EXPECT_EQ(std::find(identity->writable.begin(), identity->writable.end(), "/opt/drennik"),
            identity->writable.end());

  // Without a user the unit has no User= and the identity falls back to root. The writable path
  // must come back as plain text, with the unit's quotes and doubled percent sign undone.
  const auto asRoot =
      unitIdentity(*serviceUnitText("d", "/opt/my 100% d/drennik"), "/opt/my 100% d/drennik");
  ASSERT_TRUE(asRoot);
  EXPECT_EQ(asRoot->who, "the service's user root");
  EXPECT_EQ(asRoot->writable, std::vector<std::string>{"/opt/my 100% d"});

  EXPECT_FALSE(unitIdentity(*packaged, "/srv/other/drennik"));
  // An unknown user still yields an identity, with the reason in missing, unlike a unit of another
  // program, which yields none.
  const auto ghost = unitIdentity("ExecStart=\"/opt/x\"\nUser=no-such-user-61009\n", "/opt/x");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->missing, "the user no-such-user-61009 does not exist");
}

}  // namespace
}  // namespace drennik::posix
