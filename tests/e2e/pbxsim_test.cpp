// Runs the real simulator binary and talks to it over loopback the way the
// collector does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The explicit length is needed because a plain C string would end at the leading zero byte and
// leave the constant empty.
const std::string kOnConnect("\x00\x01\x53", 3);
const std::string kProceed("\x00\x01\x50", 3);
const std::string kBusy("\x00\x01\x55", 3);
const std::string kInitReq("\x00\x02\x00\x00", 4);
const std::string kInitRsp("\x00\x03\x01\x00\x01", 5);
// The zero byte needs the counted constructor, the text does not. The whole command is 2 + 8 = 10
// bytes.
const std::string kTestReq = std::string("\x00\x08", 2) + "TEST_REQ";
const std::string kTestRsp = std::string("\x00\x08", 2) + "TEST_RSP";
constexpr std::size_t kTicketSize = 80;

// A file that cannot be opened gives an empty string instead of an error, so a missing record
// shows up as a failed comparison, and a test can poll until a file has content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Appends what is pending on fd, waiting up to timeout for the first byte.
// Returns the number of bytes read, 0 at end of file, -1 on timeout.
ssize_t readSome(int fd, std::string& out, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A failing poll, for example one interrupted by a signal, also counts as a timeout. Callers
  // with a deadline simply try again.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  // A read error such as a connection reset is reported as 0, so callers treat it like a closed
  // peer and do not retry.
  return n < 0 ? 0 : n;
}

// Declare it before the Simulator that records into it: locals are destroyed in reverse order, so
// the child is stopped before its folder is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string, and path_
    // is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "pbxsim_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal here instead of throwing out of the
    // destructor, which would end the test process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The simulator as a child process, its stdout and stderr on pipes.
class Simulator {
 public:
  struct Exit {
    // Stays -1 when the program could not be started or was ended by a signal, so it never equals
    // a real exit code.
    int status = -1;
    std::string errors;
  };

  // Starts the simulator and waits until every PBX listens.
  explicit Simulator(std::vector<std::string> args, unsigned pbxs = 1) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes to the pipes as its stdout and stderr and drops the read ends. The parent
    // closes its own write ends after the spawn; otherwise the read ends would never report end of
    // file.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // Whatever a test forgets, the simulator ends by itself.
    args.insert(args.begin(), {PBXSIM_BINARY, "--duration", "60"});
    // The pointers refer to the strings in args, so args must not change from here until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number, which is checked only after the file actions and write
    // ends are released. The child inherits the test's environment.
    const int failed = ::posix_spawn(&pid_, PBXSIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (failed != 0) throw std::runtime_error("cannot start " PBXSIM_BINARY);

    // Holds the unfinished tail of the output between reads: a chunk that ends in the middle of a
    // line waits here until its newline arrives.
    std::string text;
    const auto until = Clock::now() + 10s;
    while (ports_.size() < pbxs && Clock::now() < until) {
      if (readSome(out_, text, 100ms) <= 0) continue;
      std::size_t end;
      while ((end = text.find('\n')) != std::string::npos) {
        const std::string line = text.substr(0, end);
        text.erase(0, end + 1);
        const auto colon = line.rfind(':');
        if (line.find(" listening on ") != std::string::npos) {
          ports_.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
          lines_.push_back(line);
        }
      }
    }
    if (ports_.size() < pbxs) throw std::runtime_error("simulator did not listen");
  }

  ~Simulator() {
    if (pid_ > 0) stop();
    ::close(out_);
    ::close(err_);
  }

  // PBX numbers start at 1. Zero wraps to a huge index, so at() throws for it just as for a number
  // above the count.
  std::uint16_t port(unsigned pbx = 1) const { return ports_.at(pbx - 1); }
  const std::vector<std::string>& listeningLines() const { return lines_; }

  // Ends the run with SIGTERM, as a script would.
  Exit stop() {
    ::kill(pid_, SIGTERM);
    // The signal is sent first because wait() then reads stderr up to its end, which comes when
    // the child exits.
    return wait();
  }

  // For runs that end by themselves: no --duration is added, only stderr is captured, and stdout
  // stays that of the test.
  static Exit run(std::vector<std::string> args) {
    args.insert(args.begin(), PBXSIM_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int err[2];
    if (::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, PBXSIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    Exit exit;
    if (failed == 0) {
      // Reading comes before waitpid, since a child that fills the pipe would block in its write
      // and not exit.
      while (readSome(err[0], exit.errors, 10s) > 0) {
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(err[0]);
    return exit;
  }

 private:
  Exit wait() {
    Exit exit;
    // Draining stderr first keeps a full pipe from holding up the child's exit and collects the
    // closing summary.
    while (readSome(err_, exit.errors, 10s) > 0) {
    }
    int status = 0;
    const auto until = Clock::now() + 10s;
    // WNOHANG gives 0 while the child still runs. After 10 s it is killed, and the status below
    // then becomes -1 because it did not exit normally.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Marks the child as reaped, so the destructor does not stop it again. This matters because
    // kill() with pid -1 signals every process the caller may signal.
    pid_ = -1;
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::vector<std::uint16_t> ports_;
  std::vector<std::string> lines_;
};

// A plain client socket standing in for the collector.
class Collector {
 public:
  // The host matters only when the simulator spreads its PBXs over several loopback addresses. A
  // refused connection throws and so fails the test at once.
  explicit Collector(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the simulator");
    }
  }
  // Closing the socket is how a test ends a connection from the collector's side, so the scope of
  // the object decides when the simulator sees it go.
  ~Collector() { ::close(fd_); }

  // A short write counts as a failure. ASSERT_EQ leaves only this function, so the test itself
  // runs on after the failure is recorded.
  void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Exactly n bytes, or fewer when the peer closes or 5 s pass.
  std::string read(std::size_t n) {
    const auto until = Clock::now() + 5s;
    // A timeout (-1) keeps the loop going until the deadline; only a closed peer (0) ends it
    // early.
    while (buffer_.size() < n && Clock::now() < until && readSome(fd_, buffer_, 100ms) != 0) {
    }
    // Surplus bytes stay for the next call. If tickets arrive in the same chunk as INIT_RSP,
    // read(5) returns the answer and leaves the tickets in buffer_.
    const std::string head = buffer_.substr(0, n);
    buffer_.erase(0, head.size());
    return head;
  }

  // What the next read of the socket brings: one burst.
  std::string readBurst() {
    // Bytes left by an earlier read are returned as the burst without touching the socket.
    if (buffer_.empty()) readSome(fd_, buffer_, 5s);
    std::string burst;
    burst.swap(buffer_);
    return burst;
  }

  // Everything that arrives within the window.
  std::string readFor(std::chrono::milliseconds window) {
    const auto until = Clock::now() + window;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      // The remaining time is the timeout, so a late chunk does not extend the window. Under one
      // millisecond it rounds down to 0 and poll just checks without waiting.
      if (readSome(fd_, buffer_, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)) == 0) break;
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
      if (readSome(fd_, buffer_, 100ms) == 0) {
        // Hands over everything unread, including what earlier reads left behind. The swap puts
        // the caller's old text into buffer_, hence the clear. On a timeout, out is left
        // untouched.
        out.swap(buffer_);
        buffer_.clear();
        return true;
      }
    }
    return false;
  }

  // Runs the handshake with the default commands and checks the answers.
  void handshake() {
    send(kOnConnect);
    // A failure here returns from handshake() only, and INIT_REQ is then not sent.
    ASSERT_EQ(read(kProceed.size()), kProceed);
    send(kInitReq);
    ASSERT_EQ(read(kInitRsp.size()), kInitRsp);
  }

 private:
  int fd_ = -1;
  // Received bytes that no read has handed out yet, in stream order.
  std::string buffer_;
};

// The number is padded to nine digits: (1, 3) gives "pbx1 000000003 ", 15 bytes. That is why tests
// compare 15 characters for a one-digit PBX and 17 for a three-digit one.
std::string ticketHeader(unsigned pbx, unsigned sequence) {
  char header[32];
  std::snprintf(header, sizeof header, "pbx%u %09u ", pbx, sequence);
  return header;
}

TEST(Pbxsim, HandshakeThenTicketsMatchTheRecord) {
  TempDir dir;
  Simulator sim({"--tickets", "3", "--rate", "0", "--record", dir.path().string()});
  Collector collector(sim.port());
  collector.send(kOnConnect);
  ASSERT_EQ(collector.read(3), kProceed);
  // No ticket before INIT_REQ.
  EXPECT_EQ(collector.readFor(150ms), "");
  // INIT_REQ split over two writes is still found.
  collector.send(kInitReq.substr(0, 1));
  // The pause lets the first byte travel alone; without it both writes could reach the simulator
  // in a single read.
  std::this_thread::sleep_for(20ms);
  collector.send(kInitReq.substr(1));
  ASSERT_EQ(collector.read(kInitRsp.size()), kInitRsp);
  const std::string tickets = collector.read(3 * kTicketSize);
  ASSERT_EQ(tickets.size(), 3 * kTicketSize);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(tickets.substr(i * kTicketSize, 15), ticketHeader(1, i + 1));
  }
  EXPECT_EQ(collector.readFor(100ms), "");

  const auto exit = sim.stop();
  EXPECT_EQ(exit.status, 0);
  // 3 bytes of PROCEED, 5 of INIT_RSP and 3 * 80 of tickets make 248.
  EXPECT_NE(exit.errors.find("tickets sent: 3, bytes sent: 248"), std::string::npos) << exit.errors;
  EXPECT_EQ(readFile(dir.path() / "pbx1.sent"), kProceed + kInitRsp + tickets);
  const std::string events = readFile(dir.path() / "pbx1.events");
  // 000153 is kOnConnect in hex.
  EXPECT_NE(events.find("conn 1 received 000153"), std::string::npos) << events;
  EXPECT_NE(events.find("INIT_REQ, answering INIT_RSP"), std::string::npos) << events;
}

TEST(Pbxsim, BusyThenProceedAnswersBusyOnTheFirstConnectionOnly) {
  Simulator sim({"--answer", "busy-then-proceed", "--tickets", "1"});
  {
    // The block closes the first connection before the second one opens.
    Collector first(sim.port());
    first.send(kOnConnect);
    EXPECT_EQ(first.read(3), kBusy);
    EXPECT_EQ(first.readFor(100ms), "");
  }
  Collector second(sim.port());
  second.handshake();
  // The refused connection used up no ticket number, so numbering still starts at 1.
  EXPECT_EQ(second.read(kTicketSize).substr(0, 15), ticketHeader(1, 1));
  const auto exit = sim.stop();
  EXPECT_NE(exit.errors.find("connections: 2, busy answers: 1, tickets sent: 1"), std::string::npos) << exit.errors;
}

TEST(Pbxsim, DropAfterClosesAndTheNextConnectionGoesOnWithTheSequence) {
  TempDir dir;
  // Five tickets with a drop after every two give connections of 2, 2 and 1 tickets. The last one
  // stays open because its limit is not reached.
  Simulator sim({"--tickets", "5", "--drop-after", "2", "--rate", "0", "--record", dir.path().string()});
  std::string all;
  for (unsigned connection = 0; connection < 3; ++connection) {
    Collector collector(sim.port());
    collector.handshake();
    all += kProceed + kInitRsp;
    std::string tickets;
    if (connection < 2) {
      ASSERT_TRUE(collector.readUntilClosed(tickets)) << "connection " << connection << " was not dropped";
      ASSERT_EQ(tickets.size(), 2 * kTicketSize);
    } else {
      tickets = collector.read(kTicketSize);
      EXPECT_EQ(collector.readFor(100ms), "");
    }
    for (std::size_t i = 0; i * kTicketSize < tickets.size(); ++i) {
      // With two tickets per earlier connection, connection 1 and i = 1 give sequence 1 * 2 + 1 +
      // 1 = 4.
      EXPECT_EQ(tickets.substr(i * kTicketSize, 15), ticketHeader(1, connection * 2 + i + 1));
    }
    all += tickets;
  }
  sim.stop();
  // One record file covers all three connections, handshake answers included.
  EXPECT_EQ(readFile(dir.path() / "pbx1.sent"), all);
  EXPECT_NE(readFile(dir.path() / "pbx1.events").find("conn 2 dropped after 2 tickets"), std::string::npos);
}

TEST(Pbxsim, KeepalivesRideWithTicketsAndAnswersAreCounted) {
  TempDir dir;
  // Tickets 0.2 s apart; the keep-alive due at 0.25 s waits for ticket 3.
  Simulator sim({"--tickets", "3", "--rate", "5", "--keepalive-period", "0.25", "--combine-keepalive", "--record",
                 dir.path().string()});
  Collector collector(sim.port());
  collector.handshake();
  // 3 * 80 + 10 = 250 bytes, so the keep-alive must follow directly behind the third ticket.
  const std::string stream = collector.read(3 * kTicketSize + kTestReq.size());
  EXPECT_EQ(stream.substr(2 * kTicketSize, 15), ticketHeader(1, 3));
  EXPECT_EQ(stream.substr(3 * kTicketSize), kTestReq);
  collector.send(kTestRsp);
  // Tickets ran out: the next keep-alive goes alone, and stays unanswered.
  EXPECT_EQ(collector.read(kTestReq.size()), kTestReq);

  const auto exit = sim.stop();
  // The unanswered count depends on how many periods pass before the stop, so the test only
  // requires that it is not zero.
  EXPECT_NE(exit.errors.find("answered: 1, unanswered: "), std::string::npos) << exit.errors;
  EXPECT_EQ(exit.errors.find("unanswered: 0"), std::string::npos) << exit.errors;
  const std::string events = readFile(dir.path() / "pbx1.events");
  EXPECT_NE(events.find("TEST_REQ sent in one write with ticket 3"), std::string::npos) << events;
  EXPECT_NE(events.find("TEST_RSP, keep-alive answered"), std::string::npos) << events;
}

TEST(Pbxsim, SplitSendsEachTicketInTwoWrites) {
  Simulator sim({"--tickets", "1", "--rate", "0", "--split", "--split-pause", "0.3"});
  Collector collector(sim.port());
  collector.handshake();
  // readBurst shows where the first write ended, whereas read(80) would join both halves and hide
  // the split.
  const std::string first = collector.readBurst();
  EXPECT_EQ(first.size(), kTicketSize / 2);
  EXPECT_EQ(first.substr(0, 15), ticketHeader(1, 1));
  EXPECT_EQ(collector.read(kTicketSize - first.size()).size(), kTicketSize - first.size());
}

TEST(Pbxsim, SilentReadsButNeverAnswers) {
  TempDir dir;
  Simulator sim({"--silent", "--no-wait-handshake", "--keepalive-period", "0.05", "--record", dir.path().string()});
  Collector collector(sim.port());
  collector.send(kOnConnect + kInitReq);
  // Covers about six keep-alive periods, so a keep-alive sent despite --silent would show up here.
  EXPECT_EQ(collector.readFor(300ms), "");
  sim.stop();
  EXPECT_NE(readFile(dir.path() / "pbx1.events").find("received 00015300020000"), std::string::npos);
}

TEST(Pbxsim, CommandsAndTicketsComeFromTheCommandLineAndAFile) {
  TempDir dir;
  const fs::path file = dir.path() / "tickets.txt";
  std::ofstream(file, std::ios::binary) << "first ticket\r\n\nsecond\n";
  Simulator sim({"--proceed", "\"P\"", "--init-req", "\"go\"", "--init-rsp", "00 03\"ok\"", "--ticket-file",
                 file.string(), "--tickets", "3", "--rate", "0"});
  Collector collector(sim.port());
  collector.send(kOnConnect);
  EXPECT_EQ(collector.read(1), "P");
  collector.send("go");
  EXPECT_EQ(collector.read(4), std::string("\x00\x03ok", 4));
  // The line ends are stripped, the empty line is skipped, and the third ticket starts the file
  // again: 12 + 6 + 12 = 30 bytes.
  EXPECT_EQ(collector.read(30), "first ticketsecondfirst ticket");
}

TEST(Pbxsim, EveryPbxListensOnItsOwnPortAndNumbersItsTickets) {
  Simulator sim({"--count", "2", "--ticket-bytes", "mixed", "--ticket-size", "100", "--tickets", "1"}, 2);
  ASSERT_NE(sim.port(1), sim.port(2));
  EXPECT_EQ(sim.listeningLines()[1], "pbx 2 listening on 127.0.0.1:" + std::to_string(sim.port(2)));
  Collector collector(sim.port(2));
  collector.handshake();
  const std::string ticket = collector.read(100);
  EXPECT_EQ(ticket.substr(0, 15), ticketHeader(2, 1));
  // Mixed tickets must contain CR LF, a zero byte and 0xFF. The zero is built by count because a
  // literal would give an empty string.
  for (const std::string& part : {std::string("\r\n"), std::string(1, '\0'), std::string("\xff")}) {
    EXPECT_NE(ticket.find(part), std::string::npos);
  }
  // No command may occur inside a ticket, or a byte stream could not be divided into commands and
  // tickets.
  for (const std::string& command : {kProceed, kBusy, kInitRsp, kTestReq}) {
    EXPECT_EQ(ticket.find(command), std::string::npos);
  }
}

TEST(Pbxsim, SpreadAddressesGiveEveryPbxALoopbackAddressOfItsOwn) {
  TempDir dir;
  const fs::path portsFile = dir.path() / "ports";
  Simulator sim({"--count", "251", "--spread-addresses", "--tickets", "1", "--ports-file", portsFile.string()}, 251);
  const std::string first = "127.0.0.2 " + std::to_string(sim.port(1));
  const std::string last = "127.0.1.2 " + std::to_string(sim.port(251));
  EXPECT_EQ(sim.listeningLines()[0], "pbx 1 listening on 127.0.0.2:" + std::to_string(sim.port(1)));
  EXPECT_EQ(sim.listeningLines()[250], "pbx 251 listening on 127.0.1.2:" + std::to_string(sim.port(251)));
  std::string ports;
  const auto until = Clock::now() + 5s;
  // The constructor waits only for the listening lines, so the ports file may still be absent or
  // empty at this point.
  while (ports.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    ports = readFile(portsFile);
  }
  EXPECT_TRUE(ports.starts_with(first + "\n")) << ports;
  EXPECT_TRUE(ports.ends_with("\n" + last + "\n")) << ports;
  Collector collector(sim.port(251), "127.0.1.2");
  collector.handshake();
  EXPECT_EQ(collector.read(kTicketSize).substr(0, 17), "pbx251 000000001 ");
}

TEST(Pbxsim, UsageErrorsEndWithStatus2) {
  // 70000 exceeds the 16-bit port range, "0g" is not hex, and 00"P lacks its closing quote.
  // --combine-keepalive is refused here without the --keepalive-period that the keep-alive test
  // gives it.
  const std::vector<std::vector<std::string>> cases = {
      {"--proceed", "00\"P"}, {"--rate", "fast"},     {"--answer", "maybe"},
      {"--port", "70000"},    {"--init-req", "0g"},   {"--combine-keepalive"},
      {"--no-such-option"},   {"--test-rsp", "\"\""},
  };
  for (const auto& args : cases) {
    const auto exit = Simulator::run(args);
    EXPECT_EQ(exit.status, 2) << args[0];
    EXPECT_NE(exit.errors.find("pbxsim: "), std::string::npos) << args[0];
  }
  EXPECT_EQ(Simulator::run({"--help"}).status, 0);
}

}  // namespace
