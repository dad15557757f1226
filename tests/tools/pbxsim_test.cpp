// Runs the real simulator binary and talks to it over loopback the way the
// collector does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using drennik::e2e::Simulator;

// Every command starts with zero bytes, so the length is passed explicitly; a plain C string
// conversion would stop at the first NUL. The first two bytes give, high byte first, the number of
// bytes after them: 00 01 before one byte, 00 08 before the eight of TEST_REQ.
const std::string kOnConnect("\x00\x01\x53", 3);
const std::string kProceed("\x00\x01\x50", 3);
const std::string kBusy("\x00\x01\x55", 3);
const std::string kInitReq("\x00\x02\x00\x00", 4);
const std::string kInitRsp("\x00\x03\x01\x00\x01", 5);
const std::string kTestReq = std::string("\x00\x08", 2) + "TEST_REQ";
const std::string kTestRsp = std::string("\x00\x08", 2) + "TEST_RSP";
// Ticket size the tests count on wherever they pass no --ticket-size.
constexpr std::size_t kTicketSize = 80;

// Appends what is pending on fd, waiting up to timeout for the first byte.
// Returns the number of bytes read, 0 at end of file, -1 on timeout.
ssize_t readSome(int fd, std::string& out, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A poll error also lands here and counts as a timeout, so callers with a deadline simply try
  // again.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  // A read error, such as a connection reset, is reported as 0, so callers see it as the peer
  // having closed.
  return n < 0 ? 0 : n;
}

// A plain client socket standing in for the collector.
class Collector {
 public:
  explicit Collector(std::uint16_t port, const std::string& host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    // Failure is thrown because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the simulator");
    }
  }
  ~Collector() { ::close(fd_); }

  void send(const std::string& bytes) {
    // A failed ASSERT leaves only this method; the failure is recorded, but the calling test runs
    // on.
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // Exactly n bytes, or fewer when the peer closes or 5 s pass.
  std::string read(std::size_t n) {
    const auto until = Clock::now() + 5s;
    // A timeout gives -1 and keeps the loop going, while 0 ends it at once. One read may bring
    // more than n bytes.
    while (buffer_.size() < n && Clock::now() < until && readSome(fd_, buffer_, 100ms) != 0) {
    }
    // substr stops at the end of the buffer, which yields the short result. Surplus bytes stay for
    // the next call: if 8 bytes arrive for read(3), 5 remain.
    const std::string head = buffer_.substr(0, n);
    buffer_.erase(0, head.size());
    return head;
  }

  // What the next read of the socket brings: one burst.
  std::string readBurst() {
    // Bytes left over from an earlier read are returned as the burst without touching the socket.
    if (buffer_.empty()) readSome(fd_, buffer_, 5s);
    std::string burst;
    burst.swap(buffer_);
    return burst;
  }

  // Everything that arrives within the window.
  std::string readFor(std::chrono::milliseconds window) {
    const auto until = Clock::now() + window;
    // The time left is worked out anew on each pass, so a steady stream of data cannot stretch the
    // window. A closed link ends it early.
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      if (readSome(fd_, buffer_,
                   std::chrono::duration_cast<std::chrono::milliseconds>(until - now)) == 0)
        break;
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }

  // Reads until the simulator closes the link; false when it did not
  // within 5 s.
  bool readUntilClosed(std::string& out) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      // Data and timeouts both keep the loop going, so a peer that goes on sending runs into the
      // deadline. In that case out is left untouched and the bytes stay in buffer_.
      if (readSome(fd_, buffer_, 100ms) == 0) {
        out.swap(buffer_);
        // After the swap buffer_ holds the caller's old string, which must not turn up in a later
        // read.
        buffer_.clear();
        return true;
      }
    }
    return false;
  }

  // Half-closes, as the collector's shutdown does.
  void endStream() { ::shutdown(fd_, SHUT_WR); }

  // Runs the handshake with the default commands and checks the answers.
  void handshake() {
    send(kOnConnect);
    // read takes exactly the answer's length, so tickets that arrive right behind the handshake
    // stay buffered for the test.
    ASSERT_EQ(read(kProceed.size()), kProceed);
    send(kInitReq);
    ASSERT_EQ(read(kInitRsp.size()), kInitRsp);
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet handed out. All the read methods share it, so mixing them loses
  // nothing and keeps the order.
  std::string buffer_;
};

std::string ticketHeader(unsigned pbx, unsigned sequence) {
  char header[32];
  // The sequence is zero-padded to nine digits: PBX 1, ticket 1 gives "pbx1 000000001 ", 15
  // characters, the length most tests compare. A three-digit PBX number makes it 17.
  std::snprintf(header, sizeof header, "pbx%u %09u ", pbx, sequence);
  return header;
}

TEST(Pbxsim, HandshakeThenTicketsMatchTheRecord) {
  Simulator sim({"--tickets", "3", "--rate", "0"});
  Collector collector(sim.port());
  collector.send(kOnConnect);
  ASSERT_EQ(collector.read(3), kProceed);
  // No ticket before INIT_REQ.
  EXPECT_EQ(collector.readFor(150ms), "");
  // INIT_REQ split over two writes is still found.
  collector.send(kInitReq.substr(0, 1));
  // Without the pause TCP could deliver both writes as one piece, and the split would go untested.
  std::this_thread::sleep_for(20ms);
  collector.send(kInitReq.substr(1));
  ASSERT_EQ(collector.read(kInitRsp.size()), kInitRsp);
  const std::string tickets = collector.read(3 * kTicketSize);
  // The size must be fatal here, because substr below throws when its start lies past the end.
  ASSERT_EQ(tickets.size(), 3 * kTicketSize);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(tickets.substr(i * kTicketSize, 15), ticketHeader(1, i + 1));
  }
  EXPECT_EQ(collector.readFor(100ms), "");

  const auto exit = sim.stop();
  EXPECT_EQ(exit.status, 0);
  // 248 is 3 bytes of PROCEED, 5 of INIT_RSP and 3 tickets of 80.
  EXPECT_NE(exit.errors.find("tickets sent: 3, bytes sent: 248"), std::string::npos) << exit.errors;
  EXPECT_EQ(sim.sent(), kProceed + kInitRsp + tickets);
  const std::string events = sim.events();
  EXPECT_NE(events.find("conn 1 received 000153"), std::string::npos) << events;
  EXPECT_NE(events.find("INIT_REQ, answering INIT_RSP"), std::string::npos) << events;
}

TEST(Pbxsim, AtTheCollectorsEndOfStreamAPbxClosesOrSendsOn) {
  for (const bool keepSending : {false, true}) {
    SCOPED_TRACE(keepSending ? "keep-sending" : "close");
    Simulator sim({"--rate", "200", "--end-of-stream", keepSending ? "keep-sending" : "close"});
    Collector collector(sim.port());
    collector.handshake();
    // Waiting for one whole ticket makes sure the flow has begun before the stream is ended.
    ASSERT_EQ(collector.read(kTicketSize).size(), kTicketSize);
    collector.endStream();
    if (keepSending) {
      // At 200 tickets a second, 300 ms bring about 60; asking for 20 leaves room for a slow
      // machine.
      EXPECT_GE(collector.readFor(300ms).size(), 20 * kTicketSize);
      EXPECT_TRUE(drennik::e2e::waitFor([&] {
        return sim.events().find("end of stream from the collector; sending on") !=
               std::string::npos;
      }));
    } else {
      std::string rest;
      EXPECT_TRUE(collector.readUntilClosed(rest));
      // Tickets already on their way may still arrive; fewer than five at 5 ms each means the
      // close came promptly.
      EXPECT_LT(rest.size(), 5 * kTicketSize);
      // The PBX writes its event once the connection is closed.
      EXPECT_TRUE(drennik::e2e::waitFor(
          [&] { return sim.events().find("closed by the collector") != std::string::npos; }));
    }
  }
}

TEST(Pbxsim, BusyThenProceedAnswersBusyOnTheFirstConnectionOnly) {
  Simulator sim({"--answer", "busy-then-proceed", "--tickets", "1"});
  {
    // The inner scope closes this connection before the second one opens.
    Collector first(sim.port());
    first.send(kOnConnect);
    EXPECT_EQ(first.read(3), kBusy);
    EXPECT_EQ(first.readFor(100ms), "");
  }
  Collector second(sim.port());
  second.handshake();
  // The busy connection used up no ticket, so the sequence still starts at 1.
  EXPECT_EQ(second.read(kTicketSize).substr(0, 15), ticketHeader(1, 1));
  const auto exit = sim.stop();
  EXPECT_NE(exit.errors.find("connections: 2, busy answers: 1, tickets sent: 1"), std::string::npos)
      << exit.errors;
}

TEST(Pbxsim, DropAfterClosesAndTheNextConnectionGoesOnWithTheSequence) {
  Simulator sim({"--tickets", "5", "--drop-after", "2", "--rate", "0"});
  std::string all;
  // Five tickets with a drop after every two spread over the connections as 2, 2 and 1. The last
  // one never reaches the limit and stays open, so it is read by size instead of until closed.
  for (unsigned connection = 0; connection < 3; ++connection) {
    Collector collector(sim.port());
    collector.handshake();
    all += kProceed + kInitRsp;
    std::string tickets;
    if (connection < 2) {
      ASSERT_TRUE(collector.readUntilClosed(tickets))
          << "connection " << connection << " was not dropped";
      ASSERT_EQ(tickets.size(), 2 * kTicketSize);
    } else {
      tickets = collector.read(kTicketSize);
      EXPECT_EQ(collector.readFor(100ms), "");
    }
    for (std::size_t i = 0; i * kTicketSize < tickets.size(); ++i) {
      // The sequence runs on across connections: the first ticket of connection index 1 is 1 * 2 +
      // 0 + 1 = 3.
      EXPECT_EQ(tickets.substr(i * kTicketSize, 15), ticketHeader(1, connection * 2 + i + 1));
    }
    all += tickets;
  }
  sim.stop();
  // sent() covers all three connections in order, including the handshake answers of each.
  EXPECT_EQ(sim.sent(), all);
  EXPECT_NE(sim.events().find("conn 2 dropped after 2 tickets"), std::string::npos);
}

TEST(Pbxsim, KeepalivesRideWithTicketsAndAnswersAreCounted) {
  // Tickets 0.2 s apart; the keep-alive due at 0.25 s waits for ticket 3.
  Simulator sim(
      {"--tickets", "3", "--rate", "5", "--keepalive-period", "0.25", "--combine-keepalive"});
  Collector collector(sim.port());
  collector.handshake();
  // Tickets leave at about 0, 0.2 and 0.4 s, so the keep-alive due at 0.25 s comes right behind
  // the third, at offset 240.
  const std::string stream = collector.read(3 * kTicketSize + kTestReq.size());
  EXPECT_EQ(stream.substr(2 * kTicketSize, 15), ticketHeader(1, 3));
  EXPECT_EQ(stream.substr(3 * kTicketSize), kTestReq);
  collector.send(kTestRsp);
  // Tickets ran out: the next keep-alive goes alone, and stays unanswered.
  EXPECT_EQ(collector.read(kTestReq.size()), kTestReq);

  const auto exit = sim.stop();
  EXPECT_NE(exit.errors.find("answered: 1, unanswered: "), std::string::npos) << exit.errors;
  // Only zero is ruled out, since the number of further keep-alives depends on how long the
  // simulator runs before it stops.
  EXPECT_EQ(exit.errors.find("unanswered: 0"), std::string::npos) << exit.errors;
  const std::string events = sim.events();
  EXPECT_NE(events.find("TEST_REQ sent in one write with ticket 3"), std::string::npos) << events;
  EXPECT_NE(events.find("TEST_RSP, keep-alive answered"), std::string::npos) << events;
}

TEST(Pbxsim, SplitSendsEachTicketInTwoWrites) {
  Simulator sim({"--tickets", "1", "--rate", "0", "--split", "--split-pause", "0.3"});
  Collector collector(sim.port());
  collector.handshake();
  // The first half may already be buffered from the handshake's reads or still be on its way;
  // readBurst handles both. The 0.3 s pause keeps the second half out of it.
  const std::string first = collector.readBurst();
  EXPECT_EQ(first.size(), kTicketSize / 2);
  EXPECT_EQ(first.substr(0, 15), ticketHeader(1, 1));
  EXPECT_EQ(collector.read(kTicketSize - first.size()).size(), kTicketSize - first.size());
}

TEST(Pbxsim, SilentReadsButNeverAnswers) {
  Simulator sim({"--silent", "--no-wait-handshake", "--keepalive-period", "0.05"});
  Collector collector(sim.port());
  collector.send(kOnConnect + kInitReq);
  // The window spans six keep-alive periods, so it shows that keep-alives are held back as well as
  // answers.
  EXPECT_EQ(collector.readFor(300ms), "");
  sim.stop();
  // Both commands went out in one write, so the event shows their bytes joined: 000153 followed by
  // 00020000.
  EXPECT_NE(sim.events().find("received 00015300020000"), std::string::npos);
}

TEST(Pbxsim, CommandsAndTicketsComeFromTheCommandLineAndAFile) {
  const drennik::support::TempFolder dir;
  const fs::path file = dir.path() / "tickets.txt";
  // Binary mode keeps the CR LF as written. The file mixes both line endings and holds an empty
  // line.
  std::ofstream(file, std::ios::binary) << "first ticket\r\n\nsecond\n";
  Simulator sim({"--proceed", "\"P\"", "--init-req", "\"go\"", "--init-rsp", "00 03\"ok\"",
                 "--ticket-file", file.string(), "--tickets", "3", "--rate", "0"});
  Collector collector(sim.port());
  collector.send(kOnConnect);
  EXPECT_EQ(collector.read(1), "P");
  collector.send("go");
  EXPECT_EQ(collector.read(4), std::string("\x00\x03ok", 4));
  // Line endings are stripped, the empty line is skipped and the file starts over for the third
  // ticket: 12 + 6 + 12 = 30 bytes.
  EXPECT_EQ(collector.read(30), "first ticketsecondfirst ticket");
}

TEST(Pbxsim, EveryPbxListensOnItsOwnPortAndNumbersItsTickets) {
  Simulator sim(
      {"--count", "2", "--ticket-bytes", "mixed", "--ticket-size", "100", "--tickets", "1"}, 2);
  ASSERT_NE(sim.port(1), sim.port(2));
  // The newline closes the match, so a longer port number that merely begins with the same digits
  // does not pass.
  EXPECT_NE(sim.out().find("pbx 2 listening on 127.0.0.1:" + std::to_string(sim.port(2)) + "\n"),
            std::string::npos);
  Collector collector(sim.port(2));
  collector.handshake();
  const std::string ticket = collector.read(100);
  EXPECT_EQ(ticket.substr(0, 15), ticketHeader(2, 1));
  // Mixed tickets must hold a line break, a NUL and a non-ASCII byte. The NUL is built by count
  // because a literal would give an empty string, which find always matches.
  for (const std::string& part : {std::string("\r\n"), std::string(1, '\0'), std::string("\xff")}) {
    EXPECT_NE(ticket.find(part), std::string::npos);
  }
  // No command may occur inside ticket data, or a search for its bytes in the stream would hit a
  // ticket.
  for (const std::string& command : {kProceed, kBusy, kInitRsp, kTestReq}) {
    EXPECT_EQ(ticket.find(command), std::string::npos);
  }
}

TEST(Pbxsim, SpreadAddressesGiveEveryPbxALoopbackAddressOfItsOwn) {
  Simulator sim({"--count", "251", "--spread-addresses", "--tickets", "1"}, 251);
  EXPECT_EQ(sim.address(1), "127.0.0.2");
  EXPECT_EQ(sim.address(251), "127.0.1.2");
  EXPECT_NE(sim.out().find("pbx 251 listening on 127.0.1.2:" + std::to_string(sim.port(251))),
            std::string::npos);
  Collector collector(static_cast<std::uint16_t>(sim.port(251)), sim.address(251));
  collector.handshake();
  EXPECT_EQ(collector.read(kTicketSize).substr(0, 17), "pbx251 000000001 ");
  // A second simulator beside it takes the addresses after the first's.
  Simulator next({"--count", "2", "--spread-addresses", "--address-offset", "251"}, 2);
  // With offset 251 the first PBX takes the 252nd address, one after 127.0.1.2.
  EXPECT_EQ(next.address(1), "127.0.1.3");
  EXPECT_EQ(next.address(2), "127.0.1.4");
}

TEST(Pbxsim, UsageErrorsEndWithStatus2) {
  // The cases include an unclosed quote, a port beyond 16 bits, a bad hex digit, an empty command
  // and --combine-keepalive without a period. Each needs at least one element, as args[0] labels a
  // failure.
  const std::vector<std::vector<std::string>> cases = {
      {"--proceed", "00\"P"}, {"--rate", "fast"},     {"--answer", "maybe"},
      {"--port", "70000"},    {"--init-req", "0g"},   {"--combine-keepalive"},
      {"--no-such-option"},   {"--test-rsp", "\"\""}, {"--end-of-stream", "linger"},
  };
  for (const auto& args : cases) {
    const auto exit = Simulator::run(args);
    EXPECT_EQ(exit.status, 2) << args[0];
    EXPECT_NE(exit.errors.find("pbxsim: "), std::string::npos) << args[0];
  }
  EXPECT_EQ(Simulator::run({"--help"}).status, 0);
}

}  // namespace
