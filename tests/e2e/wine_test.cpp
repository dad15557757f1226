// drennik.exe, the Windows build, under Wine: in a temporary program folder
// against the simulator on Linux, and as a service of Wine's service
// manager. Skipped when the Windows build is missing. Under Wine, SIGINT
// arrives as a console Ctrl+C, while SIGTERM kills the process outright.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
using e2e::countOf;
using e2e::waitFor;
namespace fs = std::filesystem;

const std::string kTitle = "Tarvesk TCP Client (OXE) Service";
const char* const kWineServer = "/usr/lib/wine/wineserver64";
// The first sweep comes 30 ticks after the start; Wine starts slowly.
constexpr auto kFirstSweep = 60s;

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(WINDOWS_DRENNIK) || !fs::exists(WINDOWS_DESKTOP_USER)) {
      GTEST_SKIP() << "no Windows build: " << WINDOWS_DRENNIK;
    }
    folder_.emplace(WINDOWS_DRENNIK, "drennik.exe");
  }

  // A Windows program under Wine; output in <tag>.out and <tag>.err of the
  // program folder.
  e2e::Process wine(const std::vector<std::string>& arguments, const std::string& tag) const {
    return e2e::Process(WINE_RUN, arguments, folder_->path() / (tag + ".out"),
                        folder_->path() / (tag + ".err"), environment_);
  }
  // The Wine prefix of this test alone: its registry holds the service.
  void ownPrefix() {
    prefix_.emplace();
    environment_ = {"WINEPREFIX=" + (prefix_->path() / "wine").string()};
  }
  void TearDown() override {
    if (!prefix_) return;
    e2e::Process end(kWineServer, {"-k"}, prefix_->path() / "end.out", prefix_->path() / "end.err",
                     environment_);
    end.exitCode();
  }
  e2e::Process collector(const std::vector<std::string>& arguments, const std::string& tag,
                         const e2e::ProgramFolder* copy = nullptr) const {
    std::vector<std::string> all{(copy ? copy : &*folder_)->executable().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return wine(all, tag);
  }
  // Runs `option`, answers the message box it shows and returns its text;
  // the program's exit status must be `exitCode`.
  std::string boxOf(const std::string& option, int exitCode,
                    const e2e::ProgramFolder* copy = nullptr) const {
    const std::string tag = option.substr(2) + std::to_string(++boxes_);
    auto user = wine({WINDOWS_DESKTOP_USER, "answer", kTitle, "60"}, "user-" + tag);
    auto run = collector({option}, tag, copy);
    const auto answered = user.exitCode(90s);
    EXPECT_EQ(run.exitCode(30s), exitCode) << option;
    if (answered != 0) {
      return "<no box> " + run.out() + run.err() + user.err() + (copy ? copy : &*folder_)->log();
    }
    std::string text = e2e::readFile(folder_->path() / ("user-" + tag + ".out"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  int exitOf(const std::vector<std::string>& arguments, const std::string& tag) const {
    auto run = wine(arguments, tag);
    return run.exitCode(60s).value_or(-1);
  }

  const e2e::ProgramFolder& folder() const { return *folder_; }

 private:
  std::optional<e2e::ProgramFolder> folder_;
  std::optional<support::TempFolder> prefix_;
  std::vector<std::string> environment_;
  mutable int boxes_ = 0;
};

TEST_F(Wine, DebugRunCollectsTheTicketsAndCtrlCFinalisesTheFile) {
  // Tickets 0.2 s apart are records of their own only while the program
  // reads each before the next: a Wine server shared with the Windows tests
  // that start program after program keeps every read waiting (each costs
  // the program about a dozen requests to its server) for up to half a
  // second. A prefix of its own has a server of its own; it is made first,
  // so that the wait for the first sweep is the program's alone.
  ownPrefix();
  ASSERT_EQ(exitOf({"cmd", "/c", "exit"}, "warm-up"), 0);
  e2e::Simulator sim({"--tickets", "3", "--rate", "5", "--keepalive-period", "1"});
  folder().writeIni(e2e::iniText(e2e::kFloorIntervals + "debug_mode=1\n", {sim.port()}));
  auto run = collector({"--debug"}, "debug");
  const std::string established = "Connection established: 127.0.0.1:" + std::to_string(sim.port());
  ASSERT_TRUE(waitFor([&] { return folder().logHas(established); }, kFirstSweep)) << folder().log();
  ASSERT_TRUE(waitFor([&] { return countOf(folder().log(), "Ticket received from") == 3; }))
      << folder().log();
  ASSERT_TRUE(waitFor([&] { return countOf(sim.events(), "TEST_RSP, keep-alive answered") >= 1; }))
      << sim.events();
  EXPECT_EQ(folder().dataFiles(".vrk").size(), 1U);

  // The program folder is claimed; the refusal has an exit status of its own.
  auto second = collector({"--debug"}, "second");
  EXPECT_EQ(second.exitCode(60s), 4) << second.err();
  // Into the log that the running instance holds open.
  EXPECT_TRUE(folder().logHas("Service already running")) << folder().log();

  run.signal(SIGINT);  // Ctrl+C
  EXPECT_EQ(run.exitCode(), 0) << folder().log();
  EXPECT_TRUE(folder().dataFiles(".vrk").empty()) << "the shutdown finalised the working file";
  const auto final = folder().dataFiles(".dat");
  ASSERT_EQ(final.size(), 1U);
  const std::string records = e2e::readFile(folder().dataFolder() / final[0]);
  EXPECT_EQ(countOf(records, "\r\n"), 3U) << records;
  for (const char* sequence : {"pbx1 000000001 ", "pbx1 000000002 ", "pbx1 000000003 "}) {
    EXPECT_NE(records.find(sequence), std::string::npos) << records;
  }
  const std::string log = folder().log();
  EXPECT_NE(log.find("Service attempted to start with the following settings:"), std::string::npos);
  EXPECT_NE(log.find("INI File: Z:\\"), std::string::npos) << log;
  // No failure but the second instance's refusal.
  EXPECT_EQ(countOf(log, "Procedure: "), 1U) << log;
  EXPECT_EQ(countOf(log, "Service already running\r\nProcedure: Load\r\n"), 1U) << log;
  // Every line ends with CR LF, within an entry and after it.
  EXPECT_EQ(countOf(log, "\n"), countOf(log, "\r\n")) << log;
}

// Another drennik.exe asks the one that runs in the folder over its pipe,
// as on Linux over the control socket; the texts and exit codes are the
// same.
TEST_F(Wine, StatusAndMetricsAskTheDebugRunOfTheFolder) {
  e2e::Simulator sim({"--tickets", "0"});
  folder().writeIni(e2e::iniText(e2e::kFloorIntervals, {sim.port()}));
  auto run = collector({"--debug"}, "debug");
  // The status is published once the start has run.
  int asked = 0;
  std::string status;
  ASSERT_TRUE(waitFor(
      [&] {
        auto ask = collector({"--status"}, "status" + std::to_string(++asked));
        status = ask.exitCode(60s) == 0 ? ask.out() : ask.err();
        return status.find(" debug mode, running since ") != std::string::npos;
      },
      kFirstSweep))
      << status << folder().log();
  std::string windowsFolder = "Z:" + folder().path().string();
  for (char& c : windowsFolder) c = c == '/' ? '\\' : c;
  EXPECT_EQ(status.rfind("drennik.exe 3.0.1, debug mode, running since ", 0), 0U) << status;
  EXPECT_NE(status.find(" in " + windowsFolder + "\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\n1     127.0.0.1:" + std::to_string(sim.port()) + "  closed "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("0 of 1 link up, no ticket yet"), std::string::npos) << status;

  auto metrics = collector({"--metrics"}, "metrics");
  EXPECT_EQ(metrics.exitCode(60s), 0) << metrics.err();
  const std::string link = "{link=\"1\",peer=\"127.0.0.1:" + std::to_string(sim.port()) + "\"} ";
  EXPECT_NE(metrics.out().find("# TYPE drennik_link_up gauge\n"), std::string::npos)
      << metrics.out();
  EXPECT_NE(metrics.out().find("drennik_link_up" + link + "0\n"), std::string::npos)
      << metrics.out();

  run.signal(SIGINT);  // Ctrl+C
  EXPECT_EQ(run.exitCode(), 0) << folder().log();
  auto gone = collector({"--metrics"}, "gone");
  EXPECT_EQ(gone.exitCode(60s), 3) << gone.err();
  EXPECT_EQ(gone.err(), "drennik.exe: no instance is running in " + windowsFolder + "\n");
  EXPECT_EQ(gone.out(), "");
  EXPECT_EQ(folder().log().find("Procedure: "), std::string::npos) << folder().log();
}

// What a script sees of the commands that only print: their output on the
// standard output (a pipe here), the exit status, and no message box.
TEST_F(Wine, PrintingCommandsWriteToTheStandardOutputAndExitWithTheirStatus) {
  folder().writeIni("[TCP Service]\n1=pbx-one:1201\n2=pbx-one:1202\n");
  struct Case {
    std::string option;
    int exitCode;
    std::string out;  // a part of the standard output
    std::string err;  // a part of the standard error
  };
  const std::vector<Case> cases{
      {"--version", 0, "drennik.exe 3.0.1 (Tarvesk TCP Client (OXE) Service)\n", ""},
      {"--help", 0, "Usage: drennik.exe [OPTION]\n", ""},
      {"--check", 1, "drennik.ini:3: error: [TCP Service] 2: Host pbx-one is configured", ""},
      {"--status", 3, "", "drennik.exe: no instance is running in Z:\\"},
      {"--nonsense", 2, "", ""},
  };
  for (const Case& c : cases) {
    auto run = collector({c.option}, c.option.substr(2));
    EXPECT_EQ(run.exitCode(60s), c.exitCode) << c.option << run.err();
    EXPECT_NE(run.out().find(c.out), std::string::npos) << c.option << ": " << run.out();
    EXPECT_NE(run.err().find(c.err), std::string::npos) << c.option << ": " << run.err();
  }
  // The help describes this system: no signal, no unit to enable.
  auto help = collector({"--help"}, "help-windows");
  EXPECT_EQ(help.exitCode(60s), 0);
  const std::string text = help.out();
  for (const char* linux : {"SIGTERM", "SIGHUP", "enable", "data/"}) {
    EXPECT_EQ(text.find(linux), std::string::npos) << linux << " in:\n" << text;
  }
  for (const char* asking : {"--status", "--metrics", "3 no instance runs here"}) {
    EXPECT_NE(text.find(asking), std::string::npos) << asking << " not in:\n" << text;
  }
  EXPECT_NE(text.find("(started at boot)"), std::string::npos) << text;
  EXPECT_NE(text.find("Ctrl+C"), std::string::npos) << text;
  EXPECT_NE(text.find("data\\ with the ticket files"), std::string::npos) << text;
}

TEST_F(Wine, InstallStartStopAndRemoveAgainstWinesServiceManager) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the message boxes need an X server";
  // A new prefix, so that no service of an earlier run is there; the
  // session is kept alive, without which Wine ends the service without a
  // stop control.
  ownPrefix();
  auto session = wine({WINDOWS_DESKTOP_USER, "stay", "150"}, "session");
  // The session makes the new prefix; the programs below start two at a
  // time, and one that comes while the prefix is being made may fail to
  // reach the Wine server. One program run to its end waits for it; it may
  // meet that race itself (Wine then says "fixed a temporary directory
  // error, please try running the same command again"), so it is run again.
  int warmUp = -1;
  for (int attempt = 0; attempt < 5 && warmUp != 0; ++attempt) {
    warmUp = exitOf({"cmd", "/c", "exit"}, "warm-up");
  }
  ASSERT_EQ(warmUp, 0) << e2e::readFile(folder().path() / "warm-up.err");

  folder().writeIni("[TCP Service]\n");
  fs::create_directory(folder().dataFolder());
  folder().write("data/1_20240101000000.vrk", "left by a crash\r\n");
  EXPECT_EQ(boxOf("--install", 0), "Service installed successfully");

  ASSERT_EQ(exitOf({"net", "start", "TarveskOXEService"}, "net-start"), 0)
      << e2e::readFile(folder().path() / "net-start.out");
  // The start sequence ran in the program folder: the leftover is final.
  ASSERT_TRUE(waitFor([&] { return folder().dataFiles(".dat").size() == 1; })) << folder().log();
  EXPECT_TRUE(folder().logHas("Service attempted to start with the following settings:"));
  // The service answers on its pipe too.
  auto status = collector({"--status"}, "status");
  EXPECT_EQ(status.exitCode(60s), 0) << status.err();
  EXPECT_NE(status.out().find(", service mode, running since "), std::string::npos) << status.out();
  // A copy in another folder runs beside the service, and asks the
  // service manager; the service's own folder refuses a second instance.
  const e2e::ProgramFolder other(WINDOWS_DRENNIK, "drennik.exe");
  EXPECT_EQ(boxOf("--remove", 1, &other), "Service failed to remove: service is running");

  ASSERT_EQ(exitOf({"net", "stop", "TarveskOXEService"}, "net-stop"), 0)
      << e2e::readFile(folder().path() / "net-stop.out");
  EXPECT_EQ(boxOf("--remove", 0), "Service removed successfully");
  EXPECT_EQ(boxOf("--remove", 1), "Service failed to remove");
  EXPECT_EQ(folder().log().find("Procedure: "), std::string::npos) << folder().log();
  EXPECT_EQ(other.log().find("Procedure: "), std::string::npos) << other.log();
  session.kill();
}

}  // namespace
}  // namespace drennik
