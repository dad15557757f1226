// The real binary as an administrator runs it beside a running instance:
// --status, --metrics and the HTTP endpoint with one link up and one
// failing, the metrics through the real Prometheus parser, the exit codes
// of the printing commands, SIGHUP reopening the log, and what a terminal
// is told of a refusal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
using e2e::waitFor;
namespace fs = std::filesystem;

// Starts the collector in a temporary folder with an INI file, waits on its log or data files
// until it has reached a known state, then runs further commands of the same binary in that folder
// and checks exit codes and texts. One-shot commands go through runOnce, which hands back a Ran,
// and metrics texts go on to parserCheck. The folder links the processes: INI file, log, data and
// captured output all lie in it. A test must therefore wait for the running instance's log entry
// before it signals that instance or starts a second process beside it.
struct Ran {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

// A one-shot command of the collector in `folder`, run to its end.
Ran runOnce(const e2e::ProgramFolder& folder, const std::string& argument, const std::string& tag) {
  // The tag names the output files. It has to differ from "run", the default under which the
  // long-running collector writes, or both processes would share run.out and run.err.
  e2e::Process run = folder.start({argument}, "", tag);
  Ran ran;
  // Waits for the end, so the output read below is complete. A command that hangs past the bound
  // or dies by a signal leaves no value, which equals no expected code.
  ran.exit = run.exitCode();
  ran.out = run.out();
  ran.err = run.err();
  return ran;
}

// The exit status of the Prometheus parser's check of `exposition`.
int parserCheck(const e2e::ProgramFolder& folder, const std::string& exposition) {
  const std::string path = folder.str() + "/scraped.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(path, std::ios::binary) << exposition;
  // This is a wait status, not the plain exit code: an exit with 1 comes back as 256 on Linux.
  // Callers should compare it with 0 only.
  return std::system((std::string(DRENNIK_PYTHON3) +
                      " " DRENNIK_SOURCE_DIR "/tests/reporting/check_metrics.py " + path +
                      " >/dev/null")
                         .c_str());
}

class Operations : public ::testing::Test {
 protected:
  // As a fixture member it outlives the processes declared in a test body, so they are ended
  // before their folder goes.
  e2e::ProgramFolder folder;
};

TEST_F(Operations, StatusAndMetricsOfARunningInstanceWithALinkUpAndOneFailing) {
  // Zero tickets does not mean none here: the test waits for a working file and expects a record
  // count other than 0.
  e2e::Simulator sim({"--tickets", "0", "--rate", "20"});
  const int refused = e2e::unusedPort();
  // No two links may name one host: the failing one goes by another name.
  const int http = e2e::unusedPort();
  folder.writeIni(e2e::iniText(e2e::kFloorIntervals, {sim.port()}) +
                  "2=localhost:" + std::to_string(refused) +
                  "\n[Status]\nlisten=127.0.0.1:" + std::to_string(http) + "\n");
  e2e::Process collector = folder.start({"--debug"});
  // The default bound of 20 s would run out before the first connect sweep at 30 s.
  ASSERT_TRUE(waitFor(
      [&] {
        return folder.logHas("Connection established: 127.0.0.1:" + std::to_string(sim.port()));
      },
      45s))
      << folder.log();
  ASSERT_TRUE(waitFor([&] { return !folder.dataFiles(".vrk").empty(); })) << folder.log();

  // The texts come from the snapshot of the last file tick.
  std::this_thread::sleep_for(1500ms);
  const Ran status = runOnce(folder, "--status", "status");
  EXPECT_EQ(status.exit, 0) << status.err;
  // The leading newline ties the match to the start of a row, so the address cannot match
  // elsewhere in the text.
  const std::string up = "\n1     127.0.0.1:" + std::to_string(sim.port());
  const auto line1 = status.out.find(up);
  ASSERT_NE(line1, std::string::npos) << status.out;
  const std::string first = status.out.substr(line1 + 1, status.out.find('\n', line1 + 1) - line1);
  EXPECT_NE(first.find(" up "), std::string::npos) << first;
  EXPECT_NE(first.find(".vrk"), std::string::npos) << first;
  const auto line2 = status.out.find("\n2     localhost:" + std::to_string(refused));
  ASSERT_NE(line2, std::string::npos) << status.out;
  // The search starts at link 2's row, so an error shown for link 1 would not satisfy it.
  EXPECT_NE(status.out.find("last error at ", line2), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("1 of 2 links up, last ticket "), std::string::npos) << status.out;

  const Ran metrics = runOnce(folder, "--metrics", "metrics");
  EXPECT_EQ(metrics.exit, 0) << metrics.err;
  // The label text ends in a blank and the checks append the value with its newline, so "1\n"
  // matches neither 10 nor 1.5.
  const std::string link1 = "{link=\"1\",peer=\"127.0.0.1:" + std::to_string(sim.port()) + "\"} ";
  const std::string link2 = "{link=\"2\",peer=\"localhost:" + std::to_string(refused) + "\"} ";
  EXPECT_NE(metrics.out.find("drennik_link_up" + link1 + "1\n"), std::string::npos);
  EXPECT_NE(metrics.out.find("drennik_link_up" + link2 + "0\n"), std::string::npos);
  // Exactly one failed attempt is expected, so these checks must run before another connect sweep.
  // Longer waits above could raise the count.
  EXPECT_NE(metrics.out.find("drennik_link_errors_total" + link2 + "1\n"), std::string::npos)
      << metrics.out;
  EXPECT_EQ(metrics.out.find("drennik_link_records_total" + link1 + "0\n"), std::string::npos);
  EXPECT_EQ(parserCheck(folder, metrics.out), 0) << metrics.out;

  // The same over HTTP, and a dead PBX is no health problem of the
  // collector's.
  httplib::Client client("127.0.0.1", http);
  const auto scraped = client.Get("/metrics");
  ASSERT_TRUE(scraped) << httplib::to_string(scraped.error());
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_NE(scraped->body.find("drennik_link_up" + link2 + "0\n"), std::string::npos);
  EXPECT_EQ(parserCheck(folder, scraped->body), 0) << scraped->body;
  const auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  const auto shown = client.Get("/status");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("1 of 2 links up"), std::string::npos) << shown->body;

  // The printing commands took no lock: the instance runs on, undisturbed.
  EXPECT_TRUE(collector.running());
  EXPECT_EQ(runOnce(folder, "--check", "check").exit, 0);
  EXPECT_EQ(runOnce(folder, "--version", "version").out.rfind("drennik 3.0.1", 0), 0U);

  collector.signal(SIGTERM);
  EXPECT_EQ(collector.exitCode(), 0);
  // A clean shutdown removes this file; --status then finds no instance and exits with 3, printing
  // to stderr alone.
  EXPECT_FALSE(fs::exists(folder.path() / ".drennik.ctl"));
  const Ran gone = runOnce(folder, "--status", "gone");
  EXPECT_EQ(gone.exit, 3);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "drennik: no instance is running in " + folder.str() + "\n");
}

TEST_F(Operations, SighupReopensTheLogAndTheRunGoesOn) {
  folder.writeIni(e2e::iniText(e2e::kFloorIntervals, {e2e::unusedPort()}));
  e2e::Process collector = folder.start({"--debug"});
  ASSERT_TRUE(waitFor([&] { return folder.logHas("Service attempted to start"); })) << folder.log();
  // A rename leaves the collector's open descriptor on the same file, so entries keep going to
  // drennik.log.1 until the signal makes it open drennik.log anew.
  fs::rename(folder.path() / "drennik.log", folder.path() / "drennik.log.1");
  collector.signal(SIGHUP);
  ASSERT_TRUE(waitFor([&] { return folder.logHas("Log file reopened"); })) << folder.log();
  EXPECT_TRUE(collector.running());
  EXPECT_EQ(folder.read("drennik.log.1").find("Log file reopened"), std::string::npos);
  collector.signal(SIGTERM);
  EXPECT_EQ(collector.exitCode(), 0);
}

TEST_F(Operations, CheckExitsOneWhenTheStartWouldFail) {
  folder.writeIni("[TCP Service]\n1=a:1:2\n");
  const Ran check = runOnce(folder, "--check", "check");
  EXPECT_EQ(check.exit, 1);
  EXPECT_NE(check.out.find("drennik.ini:2: error: [TCP Service] 1: Invalid IP: a:1:2"),
            std::string::npos)
      << check.out;
  EXPECT_FALSE(fs::exists(folder.path() / "drennik.log"));
}

// A refusal is told on the terminal, besides the entries.
TEST_F(Operations, ATerminalIsToldWhyTheStartWasRefused) {
  folder.writeIni(e2e::iniText(e2e::kFloorIntervals, {e2e::unusedPort()}));
  e2e::Process first = folder.start({"--debug"});
  // The first instance must be up before the second starts, or the two would race for the folder.
  ASSERT_TRUE(waitFor([&] { return folder.logHas("Service attempted to start"); })) << folder.log();

  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
  // O_CLOEXEC keeps the children from inheriting this end.
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(controller, 0);
  // The terminal side can be opened only after both grantpt and unlockpt.
  ASSERT_EQ(::grantpt(controller), 0);
  ASSERT_EQ(::unlockpt(controller), 0);
  const std::string terminal = ::ptsname(controller);
  support::ChildOptions onTerminal;
  // Started directly rather than through folder.start, which sends output to files; here both
  // streams must be a terminal.
  onTerminal.out = onTerminal.err = support::ChildStream::file(terminal, O_WRONLY | O_NOCTTY);
  support::ChildProcess second({(folder.path() / "drennik").string(), "--debug"}, onTerminal);
  ASSERT_TRUE(second.started()) << second.startError();
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);

  std::string told;
  char buffer[4096];
  pollfd ready{controller, POLLIN, 0};
  // The message waits in the terminal's buffer after the process has ended. Reading stops after
  // 500 ms of silence, or when read fails because no process holds the other side any more, which
  // Linux reports as EIO.
  while (::poll(&ready, 1, 500) == 1) {
    const ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n <= 0) break;
    told.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(controller);
  // The terminal turns the program's "\n" into "\r\n". Comparing the whole text also shows that
  // the refusal is printed once, with no log entries around it.
  EXPECT_EQ(told, "drennik: Service already running: another instance runs in " + folder.str() +
                      " (drennik --status shows its links)\r\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.exitCode(), 0);
}

}  // namespace
}  // namespace drennik
