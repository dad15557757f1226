/*
 * Drives SystemdServiceControl against a fake host that records systemctl calls and answers with
 * scripted exit statuses, while the unit file is really written in a temporary folder. Install and
 * remove are judged by their calls, the file left behind and the reason for a failure. Dispatching
 * runs through a fake event thread: startDispatching posts the start, the test runs the posted
 * tasks, then delivers signals by hand. What the control tells systemd and the journal is read
 * back from datagram sockets.
 */
#include "platform/posix/systemd_service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform/posix/systemd_unit.h"
#include "platform_test_support.h"

namespace drennik::posix {
namespace {

namespace fs = std::filesystem;
using fakes::FakeEventThread;
using testing::DatagramReceiver;

using Call = std::vector<std::string>;

// Statuses are looked up by the complete argument list, so one call can fail while the others
// succeed. A status of -1 stands for a systemctl that could not be run at all. The tests change
// these fields after a control is made, and the control sees the change.
class FakeSystemdHost : public SystemdHost {
 public:
  bool privileged() override { return root; }
  bool booted() override { return systemd; }
  int systemctl(const std::vector<std::string>& arguments) override {
    // Recorded before the lookup, so a failing call shows in the list too.
    calls.push_back(arguments);
    const auto found = status.find(arguments);
    return found == status.end() ? 0 : found->second;
  }
  std::string unitFolder() override { return folder; }

  bool root = true;
  bool systemd = true;
  std::string folder;
  std::map<Call, int> status;  // exit status per call; 0 when not listed
  std::vector<Call> calls;
};

// These serve both as keys of the status map and as expected calls, so the words and their order
// must match exactly.
const Call kReload{"daemon-reload"};
const Call kEnable{"--quiet", "enable", "TarveskOXEService.service"};
const Call kDisable{"--quiet", "disable", "TarveskOXEService.service"};
const Call kIsActive{"is-active", "--quiet", "TarveskOXEService.service"};

class RecordingEvents : public ServiceEvents {
 public:
  void oSVC_Start(bool& success) override {
    calls.push_back("start");
    // The flag must arrive as false, so that a start counts as successful only when the handler
    // says so.
    EXPECT_FALSE(success);
    success = startSucceeds;
  }
  void oSVC_Stop() override { calls.push_back("stop"); }
  bool startSucceeds = true;
  std::vector<std::string> calls;
};

class SystemdServiceControlTest : public ::testing::Test {
 protected:
  SystemdServiceControlTest() {
    // The units get a subfolder of their own, apart from the sockets that tests open beside it.
    fs::create_directory(folder.path() / "units");
    host.folder = (folder.path() / "units").string();
  }

  // An empty notify socket stands for a process that systemd did not start. The journal path
  // always points into the temporary folder, so no entry reaches the host's journal.
  SystemdServiceControl make(std::string notifySocket = "",
                             std::string executable = "/opt/tarvesk/drennik") {
    return SystemdServiceControl(
        host, events,
        SystemdSettings{"TarveskOXEService", "Tarvesk TCP Client (OXE) Service",
                        std::move(executable), std::move(notifySocket), folder.str() + "/journal"});
  }

  // Follows host.folder at the moment of the call, so a test that moved the folder must put it
  // back before checking here.
  fs::path unitFile() const { return fs::path(host.folder) / "TarveskOXEService.service"; }

  support::TempFolder folder;
  FakeSystemdHost host;
  FakeEventThread events;
};

TEST_F(SystemdServiceControlTest, InstallWritesTheUnitThenReloadsAndEnables) {
  auto control = make();
  ASSERT_TRUE(control.install());
  // The reload comes first because systemd has to read the new unit file before enabling it.
  EXPECT_EQ(host.calls, (std::vector<Call>{kReload, kEnable}));
  EXPECT_EQ(folder.read("units/TarveskOXEService.service"),
            *serviceUnitText("Tarvesk TCP Client (OXE) Service", "/opt/tarvesk/drennik"));
  struct stat info {};
  ASSERT_EQ(::stat(unitFile().c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: everyone may read the unit, only
  // its owner may write it.
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  EXPECT_FALSE(fs::exists(unitFile().string() + ".tmp"));
}

TEST_F(SystemdServiceControlTest, InstallFailsWithoutRootOrSystemdAndTouchesNothing) {
  // The first pass has systemd but no root, the second root but no systemd, so each lack alone
  // must be enough to refuse.
  for (const bool root : {false, true}) {
    host.root = root;
    host.systemd = !root;
    auto control = make();
    EXPECT_FALSE(control.install()) << "root " << root;
    EXPECT_FALSE(control.remove()) << "root " << root;
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(SystemdServiceControlTest, InstallFailsWhenAStepFails) {
  struct Case {
    const char* name;
    Call failing;
    int status;
    std::vector<Call> calls;
  };
  // The expected calls end at the failing one: after a failed reload, enable is never tried. The
  // host is shared by the cases, hence the clearing of its calls.
  for (const Case& c :
       {Case{"reload", kReload, 1, {kReload}}, Case{"enable", kEnable, 1, {kReload, kEnable}},
        Case{"no systemctl", kReload, -1, {kReload}}}) {
    host.calls.clear();
    host.status = {{c.failing, c.status}};
    auto control = make();
    EXPECT_FALSE(control.install()) << c.name;
    EXPECT_EQ(host.calls, c.calls) << c.name;
  }
}

TEST_F(SystemdServiceControlTest, InstallFailsWhenTheUnitCannotBeWrittenOrQuoted) {
  host.folder = folder.str() + "/missing";
  EXPECT_FALSE(make().install());
  host.folder = folder.str() + "/units";
  // A double quote in the path cannot be put into the unit, so install gives up before it writes a
  // file or calls systemctl.
  EXPECT_FALSE(make("", "/opt/a\"b/drennik").install());
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(SystemdServiceControlTest, RemoveDisablesDeletesAndReloads) {
  auto control = make();
  ASSERT_TRUE(control.install());
  host.calls.clear();
  ASSERT_TRUE(control.remove());
  // The unit is disabled while its file still exists; the reload at the end lets systemd forget
  // the deleted unit.
  EXPECT_EQ(host.calls, (std::vector<Call>{kDisable, kReload}));
  EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(SystemdServiceControlTest, RemoveFailsWhenNotInstalledOrDisableFails) {
  auto control = make();
  // With no unit file there is nothing to disable, so remove fails before any systemctl call.
  EXPECT_FALSE(control.remove());
  EXPECT_TRUE(host.calls.empty());

  ASSERT_TRUE(control.install());
  host.calls.clear();
  host.status = {{kDisable, 1}};
  EXPECT_FALSE(control.remove());
  EXPECT_EQ(host.calls, (std::vector<Call>{kDisable}));
  EXPECT_TRUE(fs::exists(unitFile()));  // still registered: nothing half removed
}

TEST_F(SystemdServiceControlTest, IsRunningAsksSystemctlIsActive) {
  auto control = make();
  EXPECT_TRUE(control.isRunning());
  // systemctl is-active exits with 3 for a unit that is not active, which is a plain no.
  host.status = {{kIsActive, 3}};
  EXPECT_FALSE(control.isRunning());
  EXPECT_EQ(host.calls, (std::vector<Call>{kIsActive, kIsActive}));

  // A systemctl that cannot run gives no answer, so the control throws instead of reporting a
  // stopped service.
  host.status = {{kIsActive, -1}};
  EXPECT_THROW(control.isRunning(), std::runtime_error);

  host.calls.clear();
  // Without systemd the service cannot be running under it, so the answer is no without asking.
  host.systemd = false;
  EXPECT_FALSE(control.isRunning());
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(SystemdServiceControlTest, DispatchingWithoutNotifySocketRaisesNothing) {
  RecordingEvents service;
  auto control = make("");
  // False tells the caller that it was not started as a service; no task or signal watch may be
  // left behind.
  EXPECT_FALSE(control.startDispatching(service));
  EXPECT_EQ(events.pendingTasks(), 0U);
  EXPECT_TRUE(events.watches.empty());
}

TEST_F(SystemdServiceControlTest, DispatchingStartsReportsReadyAndStopsOnSigterm) {
  DatagramReceiver notify(folder.str() + "/notify");
  RecordingEvents service;
  auto control = make(notify.path());
  ASSERT_TRUE(control.startDispatching(service));
  EXPECT_TRUE(service.calls.empty());  // raised on the loop, not inside the call

  events.runPosted();
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start"}));
  // A unit of type notify counts as started only once this message arrives, so it follows the
  // start handler.
  EXPECT_EQ(notify.receive(), "READY=1");

  // SIGINT is not watched and gives 0; SIGTERM has one watch and raises the stop.
  EXPECT_EQ(events.deliver(SIGINT), 0);
  EXPECT_EQ(events.deliver(SIGTERM), 1);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(notify.receive(), "STOPPING=1");
}

TEST_F(SystemdServiceControlTest, FailedStartReportsStatusAndRaisesStop) {
  // The leading @ names an abstract socket, which has no file. The process id keeps test runs at
  // the same time apart.
  DatagramReceiver notify("@drennik-notify-" + std::to_string(::getpid()));
  RecordingEvents service;
  service.startSucceeds = false;
  auto control = make(notify.path());
  ASSERT_TRUE(control.startDispatching(service));
  events.runPosted();
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
  const auto messages = notify.drain();
  // Exactly one message, the status text, so READY=1 was not sent for a start that failed.
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].rfind("STATUS=", 0), 0U) << messages[0];
}

TEST_F(SystemdServiceControlTest, EventLogGoesToTheJournalSocket) {
  // The receiver must exist before the entry is written, since a datagram needs a bound socket to
  // arrive at.
  DatagramReceiver journal(folder.str() + "/journal");
  auto control = make();
  EXPECT_TRUE(control.writeEventLog(EntryType::kSuccess, 110, "Service attempted to start"));
  const auto datagram = journal.receive();
  ASSERT_TRUE(datagram);
  auto fields = testing::journalFields(*datagram);
  EXPECT_EQ(fields["MESSAGE"], "Service attempted to start");
  // Priority 6 is the syslog level for information, used here for a success entry.
  EXPECT_EQ(fields["PRIORITY"], "6");
  EXPECT_EQ(fields["DRENNIK_EVENT_ID"], "110");
  EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "TarveskOXEService");
}

// A failing systemctl is quoted with its command and status, whereas -1 becomes a reason of its
// own.
TEST_F(SystemdServiceControlTest, AFailedInstallOrRemoveSaysWhy) {
  struct Case {
    const char* name;
    bool root;
    bool systemd;
    std::map<Call, int> status;
    bool remove;
    std::string reason;
  };
  // Before any install wrote the unit file.
  for (const Case& c : {
           Case{"not_installed",
                true,
                true,
                {},
                true,
                "the service is not installed (there is no " + unitFile().string() + ")"},
           Case{"not_root", false, true, {}, false, "managing a system service needs root"},
           Case{"no_systemd",
                true,
                false,
                {},
                false,
                "systemd does not run this host (it is not the init system)"},
           Case{"reload_fails",
                true,
                true,
                {{kReload, 1}},
                false,
                "systemctl daemon-reload failed with status 1"},
           Case{"no_systemctl", true, true, {{kEnable, -1}}, false, "cannot run systemctl"},
       }) {
    host.root = c.root;
    host.systemd = c.systemd;
    host.status = c.status;
    auto control = make();
    EXPECT_FALSE(c.remove ? control.remove() : control.install()) << c.name;
    EXPECT_EQ(control.lastFailure(), c.reason) << c.name;
  }
  // The last case left enable failing, which would spoil the successful install at the end.
  host.status.clear();
  host.folder = folder.str() + "/missing";
  auto control = make();
  EXPECT_FALSE(control.install());
  EXPECT_EQ(control.lastFailure(), "cannot write " + folder.str() +
                                       "/missing/TarveskOXEService.service: No such file or "
                                       "directory");
  host.folder = folder.str() + "/units";
  EXPECT_TRUE(control.install());
  // The same control failed just before, so a success must wipe the earlier reason.
  EXPECT_EQ(control.lastFailure(), "");
}

TEST_F(SystemdServiceControlTest, AliveFeedsTheWatchdogAndSendsTheStatusWhenItChanges) {
  DatagramReceiver notify(folder.str() + "/notify");
  auto control = make(notify.path());
  control.reportAlive("0 of 2 links up, no ticket yet");
  control.reportAlive("0 of 2 links up, no ticket yet");
  control.reportAlive("1 of 2 links up, last ticket 3 s ago");
  // One datagram per call: each feeds the watchdog, but the repeated status text is left out of
  // the second.
  EXPECT_EQ(notify.drain(), (std::vector<std::string>{
                                "WATCHDOG=1\nSTATUS=0 of 2 links up, no ticket yet", "WATCHDOG=1",
                                "WATCHDOG=1\nSTATUS=1 of 2 links up, last ticket 3 s ago"}));
  auto outsideSystemd = make("");
  outsideSystemd.reportAlive("sent nowhere");  // and does not fail
}

TEST_F(SystemdServiceControlTest, LinkEntriesCarryTheLinkFields) {
  DatagramReceiver journal(folder.str() + "/journal");
  auto control = make();
  // The link number and peer travel as separate journal fields, so entries can be filtered by link
  // without reading the message.
  control.writeLinkEventLog(EntryType::kSuccess, 110, "Connection established: 10.0.0.3:2000", 3,
                            "pbx3:2000");
  auto fields = testing::journalFields(*journal.receive());
  EXPECT_EQ(fields["DRENNIK_LINK"], "3");
  EXPECT_EQ(fields["DRENNIK_PEER"], "pbx3:2000");
  EXPECT_EQ(fields["MESSAGE"], "Connection established: 10.0.0.3:2000");
}

}  // namespace
}  // namespace drennik::posix
