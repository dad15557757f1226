// The whole collector in this process against the PBX simulator on loopback:
// the service object on the real Asio event loop and sockets, with real
// files. The timers either tick when the test says so, where a scenario
// counts ticks, or are real timers with a period of a few milliseconds,
// where traffic has to meet the timers at any point. So the scenarios that
// take minutes in the program's own seconds run in well under a second.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/ticket_checks.h"
#include "fakes/fake_platform.h"
#include "fakes/manual_timer_loop.h"
#include "fakes/stepping_clock.h"
#include "platform/asio/asio_event_loop.h"
#include "platform/asio/asio_socket.h"
#include "service/tcp_client_svc.h"
#include "support/run_until.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
using e2e::countOf;
using e2e::kCrLf;
using e2e::kTicketSize;

// Intervals at their floor; files rotated only at the unload unless a test
// says otherwise.
const std::string kNoRotation = "connection_interval=30\nfile_interval=600\ntimeout_interval=600\n";

bool contains(const std::string& text, const std::string& term) {
  return text.find(term) != std::string::npos;
}

class CollectorInProcess : public ::testing::Test {
 protected:
  // Starts the service in debug mode from the INI text. With a period, its
  // timers are real ones of that period; without, they tick when the test
  // says so.
  void start(const std::string& ini,
             std::optional<std::chrono::milliseconds> tickPeriod = std::nullopt) {
    if (tickPeriod) {
      loop_ = std::make_unique<asio_platform::AsioEventLoop>(io_, *tickPeriod);
    } else {
      auto manual = std::make_unique<fakes::ManualTimerLoop>(io_);
      manualLoop_ = manual.get();
      loop_ = std::move(manual);
    }
    fake_.writeIni(ini);
    fake_.process.arguments = "--debug";
    svc_ = std::make_unique<TCPClientSvc>(Platform{fake_.serviceControl, sockets_, *loop_, clock_,
                                                   *fake_.files, fake_.folderWatch, fake_.desktop,
                                                   fake_.process});
    svc_->Form_Load();
    ASSERT_TRUE(svc_->loaded());
  }

  // Starts the simulator, then the service with link 1 on it.
  void startWith(const std::vector<std::string>& simulatorArguments, const std::string& settings,
                 std::optional<std::chrono::milliseconds> tickPeriod = std::nullopt) {
    sim.emplace(simulatorArguments);
    start(e2e::iniText(settings, {sim->port()}), tickPeriod);
  }

  void connectTicks(int count) {
    for (int tick = 0; tick < count; ++tick) manualLoop_->timers.at(0)->tick();
  }
  void fileTicks(int count) {
    for (int tick = 0; tick < count; ++tick) manualLoop_->timers.at(1)->tick();
  }

  // Runs the event loop until `done` holds; false when it did not in time.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return support::runUntil(io_, done, limit);
  }

  int entriesWith(const std::string& text) const {
    int count = 0;
    for (const auto& entry : fake_.serviceControl.entries) count += contains(entry.text, text);
    return count;
  }
  std::string established(int port, const std::string& address = "127.0.0.1") const {
    return "Connection established: " + address + ":" + std::to_string(port);
  }
  // The first sweep, 30 ticks on, and the link up.
  bool connectAtTheFirstSweep() {
    connectTicks(30);
    return runUntil([&] { return entriesWith(established(sim->port())) == 1; });
  }

  // The service's shutdown: files closed and finalised, links closed.
  void unload() {
    svc_->Unload();
    EXPECT_FALSE(svc_->loaded());
  }

  std::filesystem::path dataFolder() const { return fake_.folder.path() / "data"; }
  std::vector<std::string> dataFiles(const std::string& suffix = "") const {
    return e2e::filesIn(dataFolder(), suffix);
  }
  std::string joinedDataFiles(const std::string& suffix) const {
    return e2e::joinedFiles(dataFolder(), suffix);
  }
  std::string ticketsSent() const { return e2e::ticketStream(sim->sent()); }
  // Every ticket byte in the data folder so far, working files included.
  std::size_t ticketBytesStored() const {
    return e2e::removeAll(joinedDataFiles(""), kCrLf).size();
  }
  std::string log() const { return fake_.logText(); }
  bool linkActive(int index) const { return svc_->linkSlots().at(index).active; }

  void expectNoFailure() const {
    for (const auto& entry : fake_.serviceControl.entries) {
      EXPECT_NE(entry.type, evt::kError) << entry.text;
    }
    EXPECT_TRUE(dataFiles(".vrk").empty());
  }

  std::optional<e2e::Simulator> sim;

 private:
  asio::io_context io_{1};
  fakes::FakePlatform fake_;
  fakes::SteppingClock clock_;
  asio_platform::AsioSocketFactory sockets_{io_};
  std::unique_ptr<EventLoop> loop_;
  fakes::ManualTimerLoop* manualLoop_ = nullptr;
  std::unique_ptr<TCPClientSvc> svc_;
};

TEST_F(CollectorInProcess, BusyAnswerClosesTheLinkUntilTheNextSweep) {
  startWith({"--answer", "busy-then-proceed", "--tickets", "2", "--rate", "20"}, kNoRotation);
  ASSERT_TRUE(connectAtTheFirstSweep());
  ASSERT_TRUE(runUntil([&] { return entriesWith("PBX is busy, closing connection: 127.0.0.1"); }));
  ASSERT_TRUE(runUntil([&] { return contains(sim->events(), "conn 1 closed by the collector"); }))
      << sim->events();
  EXPECT_TRUE(dataFiles().empty());  // a busy answer is no ticket

  // The next sweep, 30 ticks on, connects again and the exchange goes on.
  connectTicks(29);
  EXPECT_FALSE(runUntil([&] { return contains(sim->events(), "conn 2 accepted"); }, 300ms))
      << "no connection before the next sweep";
  connectTicks(1);
  ASSERT_TRUE(runUntil([&] { return ticketBytesStored() == 2 * kTicketSize; }))
      << log() << sim->events();
  const std::string events = sim->events();
  EXPECT_EQ(e2e::receivedHex(events, 1), e2e::kOnConnectHex);  // no INIT_REQ after busy
  EXPECT_EQ(e2e::receivedHex(events, 2), e2e::kOnConnectHex + e2e::kInitReqHex);
  unload();
  sim->stop();

  EXPECT_TRUE(e2e::inOrder(log(), {established(sim->port()),
                                   "PBX is busy, closing connection: ", established(sim->port())}));
  EXPECT_EQ(entriesWith("Connection established: "), 2);
  const auto tickets = e2e::ticketsOf(ticketsSent(), kTicketSize);
  ASSERT_EQ(tickets.size(), 2U);
  EXPECT_EQ(joinedDataFiles(".dat"), tickets[0] + kCrLf + tickets[1] + kCrLf);
  expectNoFailure();
}

// Real timers of 5 ms: a rotation every 150 ms meets the ticket flow (a
// thousand tickets a second, keep-alives between them) wherever it is.
TEST_F(CollectorInProcess, RotationUnderTrafficLosesAndRepeatsNothing) {
  startWith({"--rate", "1000", "--keepalive-period", "0.05"},
            "connection_interval=30\nfile_interval=30\ntimeout_interval=600\n", 5ms);
  ASSERT_TRUE(runUntil([&] { return entriesWith(established(sim->port())) == 1; })) << log();
  ASSERT_TRUE(runUntil([&] { return dataFiles(".dat").size() >= 3; })) << log();
  const auto simulator = sim->stop();
  EXPECT_EQ(simulator.status, 0) << simulator.errors;
  const std::string stream = ticketsSent();
  ASSERT_TRUE(runUntil([&] { return ticketBytesStored() == stream.size(); }))
      << ticketBytesStored() << " of " << stream.size() << "\n"
      << log();
  unload();

  const auto files = dataFiles();
  EXPECT_GE(files.size(), 3U);
  for (const auto& name : files) {
    EXPECT_TRUE(e2e::isFinalName(name)) << name;
    EXPECT_TRUE(e2e::readFile(dataFolder() / name).ends_with(kCrLf)) << name;
  }
  EXPECT_TRUE(e2e::removeAll(joinedDataFiles(".dat"), kCrLf) == stream);
  expectNoFailure();
}

// Link 1 on a PBX that never says a word, link 2 on one that sends nothing
// but keep-alives after its one ticket (on an address of its own: no two
// links may name the same host).
TEST_F(CollectorInProcess, InactivitySweepClosesTheSilentLinkOnlyAndTheNextSweepReconnectsIt) {
  e2e::Simulator silent({"--silent"});
  e2e::Simulator talking({"--tickets", "1", "--keepalive-period", "0.05", "--spread-addresses"});
  start(
      "[TCP Service]\nconnection_interval=30\nfile_interval=600\ntimeout_interval=30\n"
      "1=127.0.0.1:" +
      std::to_string(silent.port()) + "\n2=" + talking.address() + ":" +
      std::to_string(talking.port()) + "\n");
  connectTicks(30);
  // Both up, and link 2 past its handshake and its ticket: from now on it
  // receives keep-alives only.
  ASSERT_TRUE(runUntil([&] {
    return entriesWith(established(silent.port())) == 1 &&
           entriesWith(established(talking.port(), talking.address())) == 1 &&
           ticketBytesStored() == kTicketSize;
  })) << log();
  fileTicks(31);  // the first sweep: both links came up since the start
  // A keep-alive after the sweep marks link 2 active again.
  ASSERT_TRUE(runUntil([&] { return linkActive(2); })) << talking.events();
  EXPECT_FALSE(linkActive(1));
  fileTicks(31);  // the second: only link 2 has received since the first
  ASSERT_TRUE(runUntil([&] { return contains(silent.events(), "conn 1 closed by the collector"); }))
      << silent.events();
  EXPECT_FALSE(contains(talking.events(), "closed by the collector")) << talking.events();

  connectTicks(30);
  ASSERT_TRUE(runUntil([&] { return contains(silent.events(), "conn 2 accepted"); }))
      << silent.events();
  EXPECT_FALSE(contains(talking.events(), "conn 2 accepted"));
  EXPECT_EQ(entriesWith("Disconnected from "), 0) << "the sweep's close writes no entry";
  unload();
  expectNoFailure();
}

// The simulator writes each due TEST_REQ together with the next ticket.
// The stop under 2,000 tickets a second, with keep-alives: the shutdown's
// half-close reaches the PBX, which stops and closes, and every ticket byte
// it sent is in the finalised files.
TEST_F(CollectorInProcess, StopDrainsAPbxThatClosesAtTheEndOfStreamLosingNothing) {
  startWith({"--rate", "2000", "--keepalive-period", "0.05"}, kNoRotation);
  ASSERT_TRUE(connectAtTheFirstSweep()) << log();
  ASSERT_TRUE(runUntil([&] { return ticketBytesStored() >= 400 * kTicketSize; })) << log();
  const auto began = std::chrono::steady_clock::now();
  unload();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "no wait for the bound";
  ASSERT_TRUE(runUntil([&] { return contains(sim->events(), "conn 1 closed by the collector"); }))
      << sim->events();
  EXPECT_EQ(sim->stop().status, 0);

  const std::string stored = e2e::removeAll(joinedDataFiles(".dat"), kCrLf);
  const std::string stream = ticketsSent();
  EXPECT_EQ(stored.size(), stream.size());
  EXPECT_TRUE(stored == stream) << "the stored bytes differ from those sent";
  expectNoFailure();
}

// A PBX that takes no notice of the end goes on sending: the stop ends at the
// drain's bound, the files holding what came until then, whole records in
// order.
TEST_F(CollectorInProcess, StopCutsOffAPbxThatGoesOnSendingAtTheBound) {
  startWith({"--rate", "2000", "--end-of-stream", "keep-sending"}, kNoRotation);
  ASSERT_TRUE(connectAtTheFirstSweep()) << log();
  ASSERT_TRUE(runUntil([&] { return ticketBytesStored() >= 400 * kTicketSize; })) << log();
  const std::size_t storedAtTheStop = ticketBytesStored();
  const auto began = std::chrono::steady_clock::now();
  unload();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, kDrainBound);
  EXPECT_LT(took, kDrainBound + 1s);
  ASSERT_TRUE(runUntil([&] { return contains(sim->events(), "conn 1 write failed"); }))
      << sim->events();
  sim->stop();

  const std::string stored = e2e::removeAll(joinedDataFiles(".dat"), kCrLf);
  EXPECT_TRUE(ticketsSent().starts_with(stored));
  // The drain read on: about two seconds of the flow more than at the stop.
  EXPECT_GE(stored.size(), storedAtTheStop + 1000 * kTicketSize);
  EXPECT_TRUE(contains(sim->events(), "end of stream from the collector; sending on"));
  expectNoFailure();
}

TEST_F(CollectorInProcess, TicketAndKeepAliveInOneWriteAreAnsweredAndStored) {
  constexpr std::size_t kCount = 12;
  startWith({"--tickets", std::to_string(kCount), "--rate", "20", "--keepalive-period", "0.12",
             "--combine-keepalive"},
            kNoRotation);
  ASSERT_TRUE(connectAtTheFirstSweep()) << log();
  ASSERT_TRUE(runUntil([&] {
    const auto tickets = e2e::ticketsOf(ticketsSent(), kTicketSize);
    return tickets.size() == kCount && e2e::recordsOf(joinedDataFiles(".vrk"), tickets);
  })) << log();
  // Stopped before the unload, the simulator sees every answer it asked for:
  // an unanswered keep-alive shows at the next one that falls due.
  ASSERT_TRUE(runUntil([&] { return countOf(sim->events(), "keep-alive answered") >= 2; }));
  const auto simulator = sim->stop();
  unload();

  const std::string events = sim->events();
  const auto combined = countOf(events, "TEST_REQ sent in one write with ticket");
  EXPECT_GE(combined, 2U) << events;
  EXPECT_FALSE(contains(events, "still unanswered")) << events;
  EXPECT_GE(countOf(e2e::receivedHex(events, 1), e2e::kTestRspHex), combined) << events;
  EXPECT_EQ(simulator.status, 0);
  const auto tickets = e2e::ticketsOf(ticketsSent(), kTicketSize);
  ASSERT_EQ(tickets.size(), kCount);
  const std::string file = joinedDataFiles(".dat");
  EXPECT_TRUE(e2e::recordsOf(file, tickets)) << file;
  expectNoFailure();
}

struct FilterCase {
  const char* name;
  int mode;
  bool removeZero;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class FilterMode : public CollectorInProcess, public ::testing::WithParamInterface<FilterCase> {};

// The settings of the INI reach the filter, and the bytes from the wire reach
// the file through it. Mixed tickets hold CR LF, tab, ESC, DEL, zero and high
// bytes. Should TCP join two tickets into one chunk, recordsOf still accepts
// the file, so the check stays exact about the bytes whatever the chunking.
TEST_P(FilterMode, StoresTheFilteredTicketBytes) {
  constexpr std::size_t kSize = 100;
  constexpr std::size_t kCount = 6;
  const FilterCase c = GetParam();
  startWith({"--ticket-bytes", "mixed", "--ticket-size", std::to_string(kSize), "--tickets",
             std::to_string(kCount), "--rate", "40"},
            kNoRotation + "eliminate_nonascii=" + std::to_string(c.mode) +
                "\neliminate_0=" + (c.removeZero ? "1" : "0") + "\n");
  ASSERT_TRUE(connectAtTheFirstSweep()) << log();
  const auto expected = [&] {
    std::vector<std::string> tickets;
    for (const auto& ticket : e2e::ticketsOf(ticketsSent(), kSize)) {
      tickets.push_back(e2e::filtered(ticket, c.mode, c.removeZero));
    }
    return tickets;
  };
  ASSERT_TRUE(runUntil([&] {
    const auto tickets = expected();
    return tickets.size() == kCount && e2e::recordsOf(joinedDataFiles(".vrk"), tickets);
  })) << log();
  unload();
  sim->stop();

  const std::string stream = ticketsSent();
  ASSERT_EQ(stream.size(), kSize * kCount);
  for (const char byte : {'\0', '\t', '\x1b', '\x7f', '\xe9', '\xff', '\r'}) {
    ASSERT_TRUE(contains(stream, std::string(1, byte))) << int(byte);
  }
  const auto files = dataFiles();
  ASSERT_EQ(files.size(), 1U);
  const std::string file = e2e::readFile(dataFolder() / files[0]);
  const auto records = e2e::recordsOf(file, expected());
  ASSERT_TRUE(records) << file;
  EXPECT_GE(*records, 1U);
  expectNoFailure();
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterMode,
                         ::testing::Values(FilterCase{"Mode1", 1, true},
                                           FilterCase{"Mode2", 2, true},
                                           FilterCase{"Mode0RemovesZero", 0, true},
                                           FilterCase{"Mode0KeepsZero", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drennik
