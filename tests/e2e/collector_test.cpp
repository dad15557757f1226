// The real collector against the real simulator, both in temporary folders:
// what only the program itself shows. The exchange on the wire with its
// one-second ticks, the ticket files and drennik.log, a SIGTERM under
// traffic, and a kill -9 with the restart after it. Every test waits for the
// first connect sweep, 30 s after the start; ctest runs them side by side.
// The timing scenarios run on the collector in process (tests/scenarios).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/ticket_checks.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
using e2e::countOf;
using e2e::kCrLf;
using e2e::kTicketSize;
using e2e::removeAll;
using e2e::waitFor;

// The first sweep comes 30 ticks after the start; the rest is slack for the
// sanitizer build under a full machine.
constexpr auto kFirstSweep = 45s;

// Settings with the intervals at their floor, files rotated only at shutdown.
const std::string kNoRotation = "connection_interval=30\nfile_interval=60\ntimeout_interval=30\n";

class Collector : public ::testing::Test {
 protected:
  // Starts the simulator, then the collector in debug mode with link 1 on
  // the simulator's port.
  void start(const std::vector<std::string>& simulatorArguments, const std::string& settings) {
    sim.emplace(simulatorArguments);
    folder.writeIni(e2e::iniText(settings, {sim->port()}));
    collector.emplace(folder.start({"--debug"}));
    ASSERT_TRUE(collector->started());
  }

  std::string established() const {
    return "Connection established: 127.0.0.1:" + std::to_string(sim->port());
  }
  bool connected() const {
    return waitFor([&] { return folder.logHas(established()); }, kFirstSweep);
  }

  // Ends the collector through its shutdown: files closed and finalised.
  void stopCollector() {
    collector->signal(SIGTERM);
    EXPECT_EQ(collector->exitCode(), 0) << folder.log();
  }

  std::string ticketsSent() const { return e2e::ticketStream(sim->sent()); }
  // Every ticket byte in the data folder so far, working files included.
  std::size_t ticketBytesStored() const {
    return removeAll(folder.joinedDataFiles(""), kCrLf).size();
  }

  void expectNoFailure() const {
    EXPECT_FALSE(folder.logHas("Procedure: ")) << folder.log();
    EXPECT_TRUE(folder.dataFiles(".vrk").empty());
  }

  e2e::ProgramFolder folder;
  std::optional<e2e::Simulator> sim;
  std::optional<e2e::Process> collector;
};

TEST_F(Collector, FullExchangeWithTheDefaultCommands) {
  start({"--tickets", "3", "--rate", "2", "--keepalive-period", "1"},
        kNoRotation + "debug_mode=1\n");
  ASSERT_TRUE(connected()) << folder.log();
  ASSERT_TRUE(waitFor([&] { return ticketBytesStored() == 3 * kTicketSize; })) << folder.log();
  // Two keep-alives, each answered; the next one is a second away.
  ASSERT_TRUE(waitFor([&] {
    const std::string events = sim->events();
    const auto answered = countOf(events, "TEST_RSP, keep-alive answered");
    return answered >= 2 && answered == countOf(events, "TEST_REQ sent");
  })) << sim->events();
  const auto simulator = sim->stop();
  EXPECT_EQ(simulator.status, 0) << simulator.errors;
  const std::string disconnected = "Disconnected from 127.0.0.1:" + std::to_string(sim->port());
  ASSERT_TRUE(waitFor([&] { return folder.logHas(disconnected); })) << folder.log();
  stopCollector();

  // The first connection comes 30 ticks of a second after the start, which
  // followed the simulator's.
  const auto accepted = e2e::eventTime(sim->events(), "conn 1 accepted");
  ASSERT_TRUE(accepted) << sim->events();
  EXPECT_GE(*accepted, 29.5);

  // The wire, both ways.
  const std::string sent = sim->sent();
  const auto keepAlives = countOf(sent, e2e::kTestReq);
  EXPECT_GE(keepAlives, 2U);
  std::string answers;
  for (std::size_t i = 0; i < keepAlives; ++i) answers += e2e::kTestRspHex;
  EXPECT_EQ(e2e::receivedHex(sim->events(), 1), e2e::kOnConnectHex + e2e::kInitReqHex + answers);
  EXPECT_EQ(sent.rfind(e2e::kProceed + e2e::kInitRsp, 0), 0U);
  const auto tickets = e2e::ticketsOf(e2e::ticketStream(sent), kTicketSize);
  ASSERT_EQ(tickets.size(), 3U);

  // One final file, one record per ticket.
  const auto files = folder.dataFiles();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_TRUE(e2e::isFinalName(files[0])) << files[0];
  EXPECT_EQ(e2e::readFile(folder.dataFolder() / files[0]),
            tickets[0] + kCrLf + tickets[1] + kCrLf + tickets[2] + kCrLf);

  // drennik.log, traces included.
  const std::string port = std::to_string(sim->port());
  EXPECT_TRUE(e2e::inOrder(
      folder.log(),
      {"Service attempted to start with the following settings:", "Connecting to 127.0.0.1:" + port,
       established(), "Received TCP Data (Hex) from 127.0.0.1", "00 01 50",
       "Sending INIT_REQ to 127.0.0.1", "Received INIT_RSP from 127.0.0.1",
       "Ticket received from 127.0.0.1", "Ticket data: ", "  " + tickets[0] + "\n",
       "  " + tickets[2] + "\n", "Received TEST_REQ from 127.0.0.1", "Sending TEST_RSP",
       disconnected}));
  EXPECT_EQ(countOf(folder.log(), "Sending TEST_RSP"), keepAlives);
  expectNoFailure();
}

TEST_F(Collector, SigtermUnderTrafficFinalisesWhatWasRead) {
  start({"--rate", "200"}, kNoRotation);
  ASSERT_TRUE(connected()) << folder.log();
  ASSERT_TRUE(waitFor([&] { return ticketBytesStored() >= 300 * kTicketSize; })) << folder.log();
  const std::size_t sentBefore = ticketsSent().size();
  stopCollector();
  sim->stop();

  const std::string stored = removeAll(folder.joinedDataFiles(".dat"), kCrLf);
  const std::string stream = ticketsSent();
  EXPECT_TRUE(stream.starts_with(stored)) << stored.size() << " of " << stream.size();
  // The stop drained the link: the simulator closes at the collector's end
  // of stream, so nothing it sent is lost.
  EXPECT_EQ(stored.size(), stream.size());
  EXPECT_GE(stored.size(), sentBefore);
  EXPECT_TRUE(folder.joinedDataFiles(".dat").ends_with(kCrLf));
  expectNoFailure();
}

TEST_F(Collector, KillNineThenRestartFinalisesTheLeftoverWorkingFile) {
  start({"--rate", "100"}, kNoRotation);
  ASSERT_TRUE(connected()) << folder.log();
  ASSERT_TRUE(waitFor([&] { return ticketBytesStored() >= 100 * kTicketSize; })) << folder.log();
  ASSERT_TRUE(collector->kill());
  sim->stop();

  const auto working = folder.dataFiles(".vrk");
  ASSERT_EQ(working.size(), 1U);
  const std::string leftover = e2e::readFile(folder.dataFolder() / working[0]);
  // Every record written before the kill is whole.
  EXPECT_TRUE(leftover.ends_with(kCrLf));
  const std::string stream = ticketsSent();
  EXPECT_TRUE(stream.starts_with(removeAll(leftover, kCrLf)));
  EXPECT_GE(leftover.size(), 100 * kTicketSize);

  // The start sequence of the next run finalises it, long before its first
  // connect sweep.
  e2e::Process restart = folder.start({"--debug"}, "", "restart");
  const std::string finalName = working[0].substr(0, working[0].size() - 3) + "dat";
  ASSERT_TRUE(waitFor([&] { return folder.dataFiles() == std::vector<std::string>{finalName}; }))
      << folder.log();
  EXPECT_EQ(e2e::readFile(folder.dataFolder() / finalName), leftover);
  restart.signal(SIGTERM);
  EXPECT_EQ(restart.exitCode(), 0) << folder.log();
  EXPECT_EQ(countOf(folder.log(), "Service attempted to start"), 2U) << folder.log();
  EXPECT_EQ(folder.dataFiles(), std::vector<std::string>{finalName});
  expectNoFailure();
}

}  // namespace
}  // namespace drennik
