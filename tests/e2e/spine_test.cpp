// The real binary in a temporary program folder: start-up, refusals, the
// debug, interactive and service modes, and how each of them ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "platform/platform_test_support.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::waitFor;

// Runs the program in a folder of its own for each test and checks its exit code, its log and what
// it tells the terminal or the service manager. GoogleTest builds a new fixture per test, so no
// INI file, log or data carries over. Tests that need a working start call writeValidIni() before
// folder.start(); the others rely on the file being absent. Where a signal ends the run, the test
// first waits for a sign that the program is up, so the signal does not hit a half-started
// process.
class Spine : public ::testing::Test {
 protected:
  void writeValidIni() const {
    folder.writeIni(e2e::iniText(e2e::kFloorIntervals, {e2e::unusedPort()}));
  }

  std::string log() const { return folder.log(); }
  bool logHas(const std::string& text) const { return folder.logHas(text); }
  std::string iniPath() const { return folder.iniPath(); }

  e2e::ProgramFolder folder;
};

TEST_F(Spine, MissingIniIsReportedAndTheDebugRunEnds) {
  e2e::Process run = folder.start({"--debug"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.exitCode(), 1);
  EXPECT_TRUE(logHas("INI file not found: " + iniPath())) << log();
  EXPECT_TRUE(logHas("Procedure: oSVC_Start")) << log();
  EXPECT_FALSE(logHas("Service attempted to start")) << log();
}

TEST_F(Spine, MissingIniFailsTheStartUnderSystemd) {
  // The receiver is created before the program starts, so the first status message already has
  // somewhere to go.
  testing::DatagramReceiver notify(folder.str() + "/notify");
  e2e::Process run = folder.start({}, notify.path());
  EXPECT_EQ(run.exitCode(), 1);
  const auto messages = notify.drain();
  ASSERT_FALSE(messages.empty());
  for (const auto& message : messages) EXPECT_NE(message, "READY=1");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(messages.front().rfind("STATUS=", 0), 0U) << messages.front();
  EXPECT_TRUE(logHas("INI file not found: " + iniPath())) << log();
}

TEST_F(Spine, ServiceReportsReadyRefusesASecondInstanceAndStopsOnSigterm) {
  writeValidIni();
  testing::DatagramReceiver notify(folder.str() + "/notify");
  e2e::Process service = folder.start({}, notify.path(), "service");
  // Waiting for READY=1 settles which instance is first; started together, either one could be
  // refused.
  ASSERT_EQ(notify.receive(20000), "READY=1") << log();
  EXPECT_TRUE(logHas("Service attempted to start with the following settings:")) << log();

  e2e::Process second = folder.start({"--debug"}, "", "second");
  EXPECT_EQ(second.exitCode(), 4);
  EXPECT_TRUE(logHas("Service already running")) << log();
  EXPECT_TRUE(logHas("Procedure: Load")) << log();
  // The refusal must leave the first instance running.
  EXPECT_TRUE(service.running());

  service.signal(SIGTERM);
  EXPECT_EQ(service.exitCode(), 0);
  // READY=1 was already taken from the socket, so STOPPING=1 has to be the very next message.
  EXPECT_EQ(notify.receive(), "STOPPING=1");
}

// Spine already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DebugRun : public Spine, public ::testing::WithParamInterface<int> {};

TEST_P(DebugRun, RunsWithoutAWindowUntilAskedToEnd) {
  writeValidIni();
  e2e::Process run = folder.start({"--debug"});
  ASSERT_TRUE(waitFor([&] { return logHas("Service attempted to start"); })) << log();
  // The pause catches a run that logs its start and then ends on its own.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(run.running()) << log();
  EXPECT_TRUE(fs::is_directory(folder.path() / "data"));

  run.signal(GetParam());
  EXPECT_EQ(run.exitCode(), 0) << log();
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "");
  // The error tests find a "Procedure: " entry in the log, so its absence shows that no such error
  // was logged.
  EXPECT_FALSE(logHas("Procedure: ")) << log();
}

INSTANTIATE_TEST_SUITE_P(Signals, DebugRun, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           // Names the cases after their signals; by default they would be
                           // numbered 0 and 1.
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(Spine, InteractiveShowsTheInfoMirrorsEntriesAndClosesOnHangup) {
  writeValidIni();
  e2e::Process run = folder.start({"--interactive"});
  ASSERT_TRUE(waitFor([&] { return run.out().find("INI File: ") != std::string::npos; }))
      << run.out() << log();
  const std::string out = run.out();
  EXPECT_EQ(out.rfind("Tarvesk TCP Client (OXE) Service\n"
                      "Tarvesk Zuvuveze TCP Client (OXE) Service running in interactive mode. "
                      "Use this mode only for debuging purposes.\n",
                      0),
            0U)
      << out;
  EXPECT_NE(out.find("Service attempted to start with the following settings:\nVersion:"),
            std::string::npos)
      << out;

  run.signal(SIGHUP);
  EXPECT_EQ(run.exitCode(), 0) << log();
}

TEST_F(Spine, InvalidArgumentIsReportedUnderLoad) {
  // No INI file exists here either, so status 2 rather than 1 shows that the arguments are refused
  // first.
  e2e::Process run = folder.start({"--install", "--debug"});
  EXPECT_EQ(run.exitCode(), 2);
  EXPECT_TRUE(logHas("Invalid command-line argument")) << log();
  EXPECT_TRUE(logHas("Procedure: Load")) << log();
}

TEST_F(Spine, NoArgumentOutsideSystemdEndsAtOnce) {
  // With a valid INI in place, status 1 cannot come from a missing file.
  writeValidIni();
  e2e::Process run = folder.start({});
  EXPECT_EQ(run.exitCode(), 1);
  EXPECT_FALSE(logHas("Service attempted to start")) << log();
  EXPECT_EQ(run.err(), "");  // the hint is for terminals only
}

}  // namespace
}  // namespace drennik
