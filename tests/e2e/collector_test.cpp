// The real collector against the real simulator, both in temporary folders:
// the exchange on the wire, the ticket files and drennik.log. Every test waits
// for the first connect sweep, 30 s after the start; ctest runs them side by
// side.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
using e2e::countOf;
using e2e::waitFor;

// What the simulator sends besides tickets, with the default commands.
const std::string kProceed("\x00\x01\x50", 3);
const std::string kBusy("\x00\x01\x55", 3);
const std::string kInitRsp("\x00\x03\x01\x00\x01", 5);
const std::string kTestReq = std::string("\x00\x08", 2) + "TEST_REQ";
// What the collector sends, in the simulator's hex.
const std::string kOnConnectHex = "000153";
const std::string kInitReqHex = "00020000";
const std::string kTestRspHex = "0008544553545F525350";
const std::string kCrLf = "\r\n";

constexpr std::size_t kTicketSize = 80;  // the simulator's default
// The first sweep comes 30 ticks after the start; the rest is slack for the
// sanitizer build under a full machine.
constexpr auto kFirstSweep = 45s;

// Settings with the intervals at their floor, files rotated only at shutdown
// unless a test says otherwise.
const std::string kNoRotation = "connection_interval=30\nfile_interval=60\ntimeout_interval=30\n";

std::string removeAll(std::string text, const std::string& term) {
  for (auto at = text.find(term); at != std::string::npos; at = text.find(term, at)) {
    text.erase(at, term.size());
  }
  return text;
}

// The ticket bytes of a .sent record: everything but the handshake answers
// and the keep-alives, none of which a generated ticket can hold.
std::string ticketStream(const std::string& sent) {
  std::string stream = sent;
  for (const std::string* command : {&kProceed, &kBusy, &kInitRsp, &kTestReq}) {
    stream = removeAll(stream, *command);
  }
  return stream;
}

// The stream cut into tickets of one size.
std::vector<std::string> ticketsOf(const std::string& stream, std::size_t size) {
  std::vector<std::string> tickets;
  for (std::size_t at = 0; at < stream.size(); at += size)
    tickets.push_back(stream.substr(at, size));
  return tickets;
}

// What the filter table makes of one ticket, worked out here on its own.
std::string filtered(const std::string& ticket, int mode, bool removeZero) {
  std::string out;
  for (const char c : ticket) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 32 && byte != '\n' && byte != '\r';
    if (mode == 1 || mode == 2) {
      if (control) continue;
      if (byte >= 128) {
        if (mode == 2) out += ' ';
        continue;
      }
    } else if (byte == 0 && removeZero) {
      continue;
    }
    out += c;
  }
  return out;
}

// The number of records when `file` holds `tickets` in order, each record one
// ticket or several that TCP joined into one chunk, each record followed by
// CR LF; none when it holds anything else. A record boundary can be told from
// a CR LF inside a ticket because every ticket begins "pbx".
std::optional<std::size_t> recordsOf(const std::string& file,
                                     const std::vector<std::string>& tickets) {
  std::size_t at = 0;
  std::size_t records = 0;
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    if (file.compare(at, tickets[i].size(), tickets[i]) != 0) return std::nullopt;
    at += tickets[i].size();
    if (file.compare(at, kCrLf.size(), kCrLf) == 0) {
      at += kCrLf.size();
      ++records;
    } else if (i + 1 == tickets.size()) {
      return std::nullopt;
    }
  }
  if (at != file.size()) return std::nullopt;
  return records;
}

// `items` occur in `text` in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& items) {
  std::size_t at = 0;
  for (const auto& item : items) {
    const auto found = text.find(item, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << item << "\"\n"
                                           << text;
    }
    at = found + item.size();
  }
  return ::testing::AssertionSuccess();
}

bool isFinalName(const std::string& name) {
  static const std::regex kPattern("1_[0-9]{14}\\.dat");
  return std::regex_match(name, kPattern);
}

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

  std::string ticketsSent() const { return ticketStream(sim->sent()); }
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

  // The wire, both ways.
  const std::string sent = sim->sent();
  const auto keepAlives = countOf(sent, kTestReq);
  EXPECT_GE(keepAlives, 2U);
  std::string answers;
  for (std::size_t i = 0; i < keepAlives; ++i) answers += kTestRspHex;
  EXPECT_EQ(e2e::receivedHex(sim->events(), 1), kOnConnectHex + kInitReqHex + answers);
  EXPECT_EQ(sent.rfind(kProceed + kInitRsp, 0), 0U);
  const auto tickets = ticketsOf(ticketStream(sent), kTicketSize);
  ASSERT_EQ(tickets.size(), 3U);

  // One final file, one record per ticket.
  const auto files = folder.dataFiles();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_TRUE(isFinalName(files[0])) << files[0];
  EXPECT_EQ(e2e::readFile(folder.dataFolder() / files[0]),
            tickets[0] + kCrLf + tickets[1] + kCrLf + tickets[2] + kCrLf);

  // drennik.log, traces included.
  const std::string port = std::to_string(sim->port());
  EXPECT_TRUE(inOrder(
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

TEST_F(Collector, BusyAnswerClosesTheLinkUntilTheNextSweep) {
  start({"--answer", "busy-then-proceed", "--tickets", "2", "--rate", "2"}, kNoRotation);
  ASSERT_TRUE(connected()) << folder.log();
  ASSERT_TRUE(waitFor([&] { return folder.logHas("PBX is busy, closing connection: 127.0.0.1"); }))
      << folder.log();
  ASSERT_TRUE(waitFor([&] {
    return sim->events().find("conn 1 closed by the collector") != std::string::npos;
  })) << sim->events();
  EXPECT_TRUE(folder.dataFiles().empty());  // a busy answer is no ticket

  // The next sweep, 30 ticks on, connects again and the exchange goes on.
  ASSERT_TRUE(waitFor([&] { return ticketBytesStored() == 2 * kTicketSize; }, kFirstSweep))
      << folder.log() << sim->events();
  const std::string events = sim->events();
  const auto first = e2e::eventTime(events, "conn 1 accepted");
  const auto second = e2e::eventTime(events, "conn 2 accepted");
  ASSERT_TRUE(first && second) << events;
  EXPECT_GE(*second - *first, 28.0) << events;
  EXPECT_LE(*second - *first, 40.0) << events;
  EXPECT_EQ(e2e::receivedHex(events, 1), kOnConnectHex);  // no INIT_REQ after busy
  EXPECT_EQ(e2e::receivedHex(events, 2), kOnConnectHex + kInitReqHex);
  stopCollector();
  sim->stop();

  EXPECT_TRUE(inOrder(
      folder.log(), {established(), "PBX is busy, closing connection: 127.0.0.1", established()}));
  EXPECT_EQ(countOf(folder.log(), "Connection established: "), 2U);
  const auto tickets = ticketsOf(ticketsSent(), kTicketSize);
  ASSERT_EQ(tickets.size(), 2U);
  EXPECT_EQ(folder.joinedDataFiles(".dat"), tickets[0] + kCrLf + tickets[1] + kCrLf);
  expectNoFailure();
}

struct FilterCase {
  const char* name;
  int mode;
  bool removeZero;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class FilterMode : public Collector, public ::testing::WithParamInterface<FilterCase> {};

// Mixed tickets hold CR LF, tab, ESC, DEL, zero and high bytes. At four a
// second each write of the simulator is read as one chunk in practice;
// should TCP join two, recordsOf still accepts the file, so the check stays
// exact about the bytes whatever the chunking.
TEST_P(FilterMode, StoresTheFilteredTicketBytes) {
  constexpr std::size_t kSize = 100;
  constexpr std::size_t kCount = 6;
  const FilterCase c = GetParam();
  start({"--ticket-bytes", "mixed", "--ticket-size", std::to_string(kSize), "--tickets",
         std::to_string(kCount), "--rate", "4"},
        kNoRotation + "eliminate_nonascii=" + std::to_string(c.mode) +
            "\neliminate_0=" + (c.removeZero ? "1" : "0") + "\n");
  ASSERT_TRUE(connected()) << folder.log();
  const auto expected = [&] {
    std::vector<std::string> tickets;
    for (const auto& ticket : ticketsOf(ticketsSent(), kSize)) {
      tickets.push_back(filtered(ticket, c.mode, c.removeZero));
    }
    return tickets;
  };
  ASSERT_TRUE(waitFor([&] {
    const auto tickets = expected();
    return tickets.size() == kCount && recordsOf(folder.joinedDataFiles(".vrk"), tickets);
  })) << folder.log();
  stopCollector();
  sim->stop();

  const std::string stream = ticketsSent();
  ASSERT_EQ(stream.size(), kSize * kCount);
  for (const char byte : {'\0', '\t', '\x1b', '\x7f', '\xe9', '\xff', '\r'}) {
    ASSERT_NE(stream.find(byte), std::string::npos) << int(byte);
  }
  const auto files = folder.dataFiles();
  ASSERT_EQ(files.size(), 1U);
  const std::string file = e2e::readFile(folder.dataFolder() / files[0]);
  const auto records = recordsOf(file, expected());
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

// 1520 tickets at 40 a second run from the connect at tick 30 to about tick
// 68, across the rotations at ticks 32 and 64.
TEST_F(Collector, RotationUnderTrafficLosesAndRepeatsNothing) {
  constexpr std::size_t kCount = 1520;
  start({"--tickets", std::to_string(kCount), "--rate", "40", "--keepalive-period", "2"},
        "connection_interval=30\nfile_interval=32\ntimeout_interval=30\n");
  ASSERT_TRUE(connected()) << folder.log();
  ASSERT_TRUE(waitFor([&] { return ticketBytesStored() >= kCount * kTicketSize; }, 60s))
      << ticketBytesStored() << "\n"
      << folder.log();
  stopCollector();
  sim->stop();

  const std::string stream = ticketsSent();
  ASSERT_EQ(stream.size(), kCount * kTicketSize);
  const auto files = folder.dataFiles();
  EXPECT_GE(files.size(), 3U);
  for (const auto& name : files) {
    EXPECT_TRUE(isFinalName(name)) << name;
    EXPECT_TRUE(e2e::readFile(folder.dataFolder() / name).ends_with(kCrLf)) << name;
  }
  EXPECT_TRUE(removeAll(folder.joinedDataFiles(".dat"), kCrLf) == stream);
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
  // The collector kept up: at most a second of traffic behind the simulator.
  EXPECT_GE(stored.size() + 200 * kTicketSize, sentBefore);
  EXPECT_TRUE(folder.joinedDataFiles(".dat").ends_with(kCrLf));
  expectNoFailure();
}

// The simulator writes each due TEST_REQ together with the next ticket.
TEST_F(Collector, TicketAndKeepAliveInOneWriteAreAnsweredAndStored) {
  constexpr std::size_t kCount = 12;
  start({"--tickets", std::to_string(kCount), "--rate", "4", "--keepalive-period", "0.6",
         "--combine-keepalive"},
        kNoRotation);
  ASSERT_TRUE(connected()) << folder.log();
  ASSERT_TRUE(waitFor([&] {
    const auto tickets = ticketsOf(ticketsSent(), kTicketSize);
    return tickets.size() == kCount && recordsOf(folder.joinedDataFiles(".vrk"), tickets);
  })) << folder.log();
  // Stopped before the collector, the simulator sees every answer it asked
  // for: an unanswered keep-alive shows at the next one that falls due.
  const auto simulator = sim->stop();
  stopCollector();

  const std::string events = sim->events();
  const auto combined = countOf(events, "TEST_REQ sent in one write with ticket");
  EXPECT_GE(combined, 2U) << events;
  EXPECT_EQ(events.find("still unanswered"), std::string::npos) << events;
  EXPECT_GE(countOf(e2e::receivedHex(events, 1), kTestRspHex), combined) << events;
  EXPECT_EQ(simulator.status, 0);
  const auto tickets = ticketsOf(ticketsSent(), kTicketSize);
  ASSERT_EQ(tickets.size(), kCount);
  const std::string file = folder.joinedDataFiles(".dat");
  EXPECT_TRUE(recordsOf(file, tickets)) << file;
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
