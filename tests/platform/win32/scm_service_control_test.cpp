/*
 * Drives ScmServiceControl against a fake service manager and a fake event thread, so that nothing
 * is installed and no real service runs. The fake manager records the calls, events and states it
 * is given and returns results the test has set beforehand. Starting and stopping take two steps:
 * the service manager's call is answered first with a pending state, and the service's own handler
 * runs later, when the test calls runPosted(). Tests therefore look at the recorded states before
 * and after that call, and finish() closes the sequence.
 */
#include "platform/win32/scm_service_control.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_event_thread.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {
namespace {

using fakes::FakeEventThread;

struct Status {
  std::uint32_t state;
  std::uint32_t exitCode;
  std::int64_t waitHintMs = 0;  // only as given by setStopPending
  // Compares the hint too, so an expected status written without one demands a hint of zero.
  bool operator==(const Status&) const = default;
};

void PrintTo(const Status& s, std::ostream* out) {
  *out << "state " << s.state << " exit " << s.exitCode << " hint " << s.waitHintMs;
}

// The service manager and event log as the test plays them: it records the
// calls, and `dispatch` hands the test the service's entry points.
class FakeServiceManager : public ServiceManagerHost {
 public:
  std::uint32_t createService(const ServiceRegistration& r) override {
    // The call is recorded before the preset result is returned, so tests see refused attempts as
    // well.
    calls.push_back("create " + r.serviceName);
    registration = r;
    return createResult;
  }
  std::uint32_t deleteService(const std::string& name) override {
    calls.push_back("delete " + name);
    return deleteResult;
  }
  std::uint32_t serviceState(const std::string& name) override {
    calls.push_back("state " + name);
    // Plays a service manager that cannot be asked at all, which is different from any state it
    // could report.
    if (stateThrows) throw std::runtime_error("cannot open the service manager: Access is denied");
    return state;
  }
  std::uint32_t registerEventSource(const std::string& source, const std::string& file) override {
    calls.push_back("register " + source + " " + file);
    return sourceResult;
  }
  std::uint32_t deregisterEventSource(const std::string& source) override {
    calls.push_back("deregister " + source);
    return sourceResult;
  }
  bool reportEvent(const std::string& source, std::uint16_t type, std::uint32_t id,
                   const std::string& text) noexcept override {
    // A refused entry is not recorded, so events holds just those that were taken.
    if (eventLogRefuses) return false;
    events.push_back(source + " " + std::to_string(type) + " " + std::to_string(id) + " " + text);
    return true;
  }
  bool dispatch(const std::string& name, ServiceMain& serviceMain) override {
    calls.push_back("dispatch " + name);
    if (startedByServiceManager) {
      // Kept so that a test can send controls later; it stays null when the program was not
      // started as a service.
      main = &serviceMain;
      // Runs on the test's own thread and returns straight away, whereas the Windows dispatcher
      // blocks until the service has stopped. That lets a test go on step by step after
      // startDispatching().
      serviceMain.serviceMain();
    }
    return startedByServiceManager;
  }
  void setStatus(std::uint32_t state, std::uint32_t exitCode) override {
    statuses.push_back({state, exitCode});
  }
  void setStopPending(std::chrono::milliseconds waitHint) override {
    // The sole place where a hint is recorded, so a non-zero one in statuses proves that the state
    // came this way and not through setStatus().
    statuses.push_back({SERVICE_STOP_PENDING, 0, waitHint.count()});
  }
  void endDispatch() override { calls.push_back("endDispatch"); }

  std::uint32_t createResult = ERROR_SUCCESS;
  std::uint32_t deleteResult = ERROR_SUCCESS;
  std::uint32_t sourceResult = ERROR_SUCCESS;
  std::uint32_t state = 0;
  bool stateThrows = false;
  bool eventLogRefuses = false;
  bool startedByServiceManager = true;
  ServiceRegistration registration;
  ServiceMain* main = nullptr;
  std::vector<std::string> calls;
  std::vector<std::string> events;
  std::vector<Status> statuses;
};

class RecordingEvents : public ServiceEvents {
 public:
  void oSVC_Start(bool& success) override {
    log.push_back("start");
    // The result goes back through the reference, so a test chooses the outcome by setting
    // startSucceeds before the posted start runs.
    success = startSucceeds;
  }
  void oSVC_Stop() override { log.push_back("stop"); }
  bool startSucceeds = true;
  std::vector<std::string> log;
};

// The path contains a blank on purpose: it shows whether the command line is quoted.
const ScmSettings kSettings{"TarveskOXEService", "Tarvesk TCP Client (OXE) Service",
                            "Collects call tickets.", "C:\\Program Files\\drennik\\drennik.exe"};

class ScmServiceControlTest : public testing::Test {
 protected:
  // The manager and the thread come first because control_ is built from them.
  FakeServiceManager manager_;
  FakeEventThread thread_;
  ScmServiceControl control_{manager_, thread_, kSettings};
  RecordingEvents events_;
};

TEST_F(ScmServiceControlTest, InstallRegistersTheQuotedExecutableAndTheEventSource) {
  EXPECT_TRUE(control_.install());
  EXPECT_EQ(manager_.registration.serviceName, "TarveskOXEService");
  EXPECT_EQ(manager_.registration.displayName, "Tarvesk TCP Client (OXE) Service");
  EXPECT_EQ(manager_.registration.description, "Collects call tickets.");
  // Quoted, so that the blank in the path starts no argument; no argument.
  EXPECT_EQ(manager_.registration.commandLine, "\"C:\\Program Files\\drennik\\drennik.exe\"");
  // A crash or a failed start: restarted after a minute, twice, then left
  // stopped; counted afresh after a day.
  EXPECT_EQ(manager_.registration.onFailure,
            (FailureActions{std::chrono::seconds(60), 2, std::chrono::hours(24)}));
  // The command line above is quoted, but the event source gets the bare path, since it names a
  // file and is not parsed as a command.
  EXPECT_EQ(manager_.calls,
            (std::vector<std::string>{
                "create TarveskOXEService",
                "register TarveskOXEService C:\\Program Files\\drennik\\drennik.exe"}));
}

TEST_F(ScmServiceControlTest, InstallAndRemoveSayWhetherTheServiceManagerDidIt) {
  manager_.sourceResult = ERROR_ACCESS_DENIED;  // the source is best effort
  EXPECT_TRUE(control_.install());
  EXPECT_TRUE(control_.remove());
  // Forgets the calls of the successful round, so that the comparison below covers the refused
  // ones alone.
  manager_.calls.clear();
  manager_.createResult = ERROR_SERVICE_EXISTS;
  manager_.deleteResult = ERROR_SERVICE_DOES_NOT_EXIST;
  EXPECT_FALSE(control_.install());
  EXPECT_FALSE(control_.remove());
  // A failed removal leaves the event source of an installed service.
  EXPECT_EQ(manager_.calls,
            (std::vector<std::string>{"create TarveskOXEService", "delete TarveskOXEService"}));
}

TEST_F(ScmServiceControlTest, RemoveDeletesTheServiceThenItsEventSource) {
  EXPECT_TRUE(control_.remove());
  // The event source goes after the service, so a refused deletion can leave it in place.
  EXPECT_EQ(manager_.calls,
            (std::vector<std::string>{"delete TarveskOXEService", "deregister TarveskOXEService"}));
}

TEST_F(ScmServiceControlTest, EveryStateButStoppedCountsAsRunning) {
  const std::vector<std::pair<std::uint32_t, bool>> cases{
      {0, false},  // not installed
      {SERVICE_STOPPED, false},
      {SERVICE_START_PENDING, true},
      {SERVICE_RUNNING, true},
      {SERVICE_STOP_PENDING, true},
      {SERVICE_PAUSED, true},
  };
  for (const auto& [state, running] : cases) {
    manager_.state = state;
    EXPECT_EQ(control_.isRunning(), running) << "state " << state;
  }
  manager_.stateThrows = true;
  // A failed query reaches the caller as an exception and is not taken for a stopped service.
  EXPECT_THROW(control_.isRunning(), std::runtime_error);
}

TEST_F(ScmServiceControlTest, NotStartedByTheServiceManagerRaisesNothing) {
  manager_.startedByServiceManager = false;
  EXPECT_FALSE(control_.startDispatching(events_));
  // Nothing was posted, so the service's start handler can't run later either.
  EXPECT_EQ(thread_.runPosted(), 0);
  control_.finish();
  EXPECT_TRUE(manager_.statuses.empty());
  // finish() adds no call after a refused dispatch: there is no dispatcher to end and no state to
  // report.
  EXPECT_EQ(manager_.calls.back(), "dispatch TarveskOXEService");
}

TEST_F(ScmServiceControlTest, StartRunsOnTheEventThreadThenStopEndsTheService) {
  ASSERT_TRUE(control_.startDispatching(events_));
  // The pending state is reported before the start handler has run; SERVICE_RUNNING follows once
  // it has succeeded.
  EXPECT_EQ(manager_.statuses, (std::vector<Status>{{SERVICE_START_PENDING, 0}}));
  EXPECT_TRUE(events_.log.empty()) << "the start runs on the event thread, not the SCM's";
  thread_.runPosted();
  EXPECT_EQ(events_.log, std::vector<std::string>{"start"});
  EXPECT_EQ(manager_.statuses.back(), (Status{SERVICE_RUNNING, 0}));

  manager_.main->control(SERVICE_CONTROL_INTERROGATE);  // answered by the host, ignored here
  manager_.main->control(SERVICE_CONTROL_STOP);
  manager_.main->control(SERVICE_CONTROL_SHUTDOWN);  // one stop is enough
  // Reported as soon as the control arrives, while the stop handler is still waiting on the event
  // thread.
  EXPECT_EQ(manager_.statuses.back(), (Status{SERVICE_STOP_PENDING, 0}));
  thread_.runPosted();
  EXPECT_EQ(events_.log, (std::vector<std::string>{"start", "stop"}));

  control_.finish();  // the program has ended
  // A second call must not report SERVICE_STOPPED again; the list below holds it once.
  control_.finish();
  EXPECT_EQ(manager_.statuses, (std::vector<Status>{{SERVICE_START_PENDING, 0},
                                                    {SERVICE_RUNNING, 0},
                                                    {SERVICE_STOP_PENDING, 0},
                                                    {SERVICE_STOPPED, 0}}));
  EXPECT_EQ(manager_.calls.back(), "endDispatch");
}

TEST_F(ScmServiceControlTest, TheShutdownsWaitHintReachesTheServiceManagerOnlyWhileItIsTheService) {
  control_.reportStopping(std::chrono::milliseconds(32000));  // not the service
  EXPECT_TRUE(manager_.statuses.empty());
  ASSERT_TRUE(control_.startDispatching(events_));
  thread_.runPosted();
  manager_.main->control(SERVICE_CONTROL_STOP);
  // The stop is pending already. This repeats the state with a hint of 32000 ms, which tells the
  // service manager how long to wait.
  control_.reportStopping(std::chrono::milliseconds(32000));
  EXPECT_EQ(manager_.statuses.back(), (Status{SERVICE_STOP_PENDING, 0, 32000}));
  control_.finish();
  // After SERVICE_STOPPED a pending state would contradict the end of the service, so the hint is
  // dropped.
  control_.reportStopping(std::chrono::milliseconds(32000));
  EXPECT_EQ(manager_.statuses.back(), (Status{SERVICE_STOPPED, 0}));
}

TEST_F(ScmServiceControlTest, FailedStartEndsTheProgramAndStopsWithAServiceSpecificCode) {
  events_.startSucceeds = false;
  ASSERT_TRUE(control_.startDispatching(events_));
  thread_.runPosted();
  // No stop control was sent: the failed start itself raises the stop, which lets the program end
  // by its usual path.
  EXPECT_EQ(events_.log, (std::vector<std::string>{"start", "stop"}));
  control_.finish();
  // SERVICE_RUNNING never appears, and the failure code is held back until finish() reports the
  // final state.
  EXPECT_EQ(manager_.statuses,
            (std::vector<Status>{{SERVICE_START_PENDING, 0},
                                 {SERVICE_STOPPED, ScmServiceControl::kStartFailed}}));
}

TEST_F(ScmServiceControlTest, EntriesGoToTheEventLogWithTheirTypeAndId) {
  EXPECT_TRUE(
      control_.writeEventLog(EntryType::kSuccess, 110, "Connection established: 10.0.0.1:1201"));
  EXPECT_TRUE(control_.writeEventLog(EntryType::kError, 109, "failure\r\nProcedure: Load"));
  // The link number and address passed at the end do not show in the recorded event, which has the
  // same form as the others.
  EXPECT_TRUE(control_.writeLinkEventLog(
      EntryType::kWarning, 108, "PBX is busy, closing connection: 10.0.0.1", 1, "10.0.0.1:1201"));
  EXPECT_EQ(manager_.events,
            (std::vector<std::string>{
                "TarveskOXEService 0 110 Connection established: 10.0.0.1:1201",
                "TarveskOXEService 1 109 failure\r\nProcedure: Load",
                "TarveskOXEService 2 108 PBX is busy, closing connection: 10.0.0.1"}));
  // A value that the tests above do not use as an entry type is logged as a success instead of
  // being rejected.
  EXPECT_EQ(eventLogType(static_cast<EntryType>(4)), EVENTLOG_SUCCESS);

  manager_.eventLogRefuses = true;
  EXPECT_FALSE(control_.writeEventLog(EntryType::kError, 109, "not taken"))
      << "the caller must learn that the entry is lost";
}

TEST_F(ScmServiceControlTest, FailedInstallOrRemoveSaysWhyAndASuccessClearsIt) {
  struct Case {
    bool installing;
    std::uint32_t error;
    std::string reason;
  };
  // The reason depends on the operation as well as on the error: access denied is worded
  // differently for installing and removing. The last case has no wording of its own and falls
  // back to the system's error text.
  const std::vector<Case> cases{
      {true, ERROR_ACCESS_DENIED,
       "installing a service needs an administrator: run it from a command prompt opened with "
       "\"Run as administrator\""},
      {false, ERROR_ACCESS_DENIED,
       "removing a service needs an administrator: run it from a command prompt opened with "
       "\"Run as administrator\""},
      {true, ERROR_SERVICE_EXISTS,
       "the service TarveskOXEService is installed already (--remove removes it)"},
      {false, ERROR_SERVICE_DOES_NOT_EXIST, "the service TarveskOXEService is not installed"},
      {true, ERROR_INVALID_NAME, "installing the service failed: " + errorText(ERROR_INVALID_NAME)},
  };
  for (const Case& c : cases) {
    // Just the operation under test is made to fail, so the reason can't come from the other one.
    manager_.createResult = c.installing ? c.error : ERROR_SUCCESS;
    manager_.deleteResult = c.installing ? ERROR_SUCCESS : c.error;
    EXPECT_FALSE(c.installing ? control_.install() : control_.remove());
    EXPECT_EQ(control_.lastFailure(), c.reason);
  }
  manager_.createResult = ERROR_SUCCESS;
  // The reason left by the last case, an invalid name, must be gone after this success.
  EXPECT_TRUE(control_.install());
  EXPECT_EQ(control_.lastFailure(), "");
}

}  // namespace
}  // namespace drennik::win32
