// The ticket path through the real binaries on loopback: how many tickets a
// second the collector stores, what CPU it spends on each, and how long a
// ticket takes from the PBX's write to the collector's working file.
//
//   throughput   pbxsim --rate 0 ──▶ drennik ──▶ data/<link>_<stamp>.vrk
//                pbxsim --rate 0 ──▶ socat   ──▶ a plain file (the baseline)
//   latency      the PBX in this program ──▶ drennik ──▶ working file
//                (tickets stamped at write)               ▲ read on inotify
//
// A collector connects first connection_interval seconds (at least 30) after
// its start, and then every connection_interval seconds the links that were
// closed. So every collector starts up front with its sweeps staggered: one
// for one link and one for 100 links, both sweeping every 40 s, 20 s apart,
// and one for the latency after the last round. The simulator drops each
// connection after one round's tickets, so every sweep starts a new round.
// Each socat round runs in the gap after the collector round of its kind,
// and waits for the end of the run when the gap is too short: no two
// measured legs overlap.
//
// Both throughput legs see the same stream: the simulator waits for OnConnect
// and INIT_REQ (its default), which socat sends from its standard input, and
// then writes the proceed answer, INIT_RSP and the tickets, one write each.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fakes/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTicketSize = 200;
constexpr unsigned kManyLinks = 100;
constexpr int kSweepPeriod = 40;  // seconds between the rounds of one collector
constexpr int kStagger = 20;      // seconds between the sweeps of the two collectors
// The proceed answer and INIT_RSP come before the tickets in socat's file.
constexpr std::size_t kHandshakeAnswerBytes = 8;
const std::string kOnConnectAndInitReq("\x00\x01\x53\x00\x02\x00\x00", 7);
const std::string kOnConnect("\x00\x01\x53", 3);
const std::string kProceed("\x00\x01\x50", 3);
const std::string kInitReq("\x00\x02\x00\x00", 4);
const std::string kInitRsp("\x00\x03\x01\x00\x01", 5);

// Thrown on any failure; main reports it once the children are ended.
class BenchFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw BenchFailure(what); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

std::string tail(const std::string& text, std::size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Process CPU time (user + system, all threads) from /proc/PID/stat, in
// seconds at the clock-tick resolution; 0 once the process is gone. Printed
// beside the scheduler's figure for the collector as a check.
double statSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the command come state (field 3) ... utime (14) and stime (15).
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of all threads from the scheduler's run time, in seconds. The
// same time that /proc/PID/stat splits into utime and stime, but in
// nanoseconds rather than 10 ms ticks: a socat of 100 that runs for 50 ms, or
// a collector paced at 200 tickets/s, needs the finer figure.
double cpuSeconds(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream in(readFile(task.path() / "schedstat"));
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return static_cast<double>(total) / 1e9;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "drennik-flow-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process with its standard streams given as descriptors.
class Child : public drennik::fakes::ChildProcess {
 public:
  Child() = default;
  Child(const std::vector<std::string>& arguments, int in, int out, int err)
      : ChildProcess(arguments, streams(in, out, err)) {
    if (!started()) fail("cannot start " + arguments[0] + ": " + std::strerror(startError()));
  }

 private:
  static drennik::fakes::ChildOptions streams(int in, int out, int err) {
    drennik::fakes::ChildOptions options;
    options.in = drennik::fakes::ChildStream::descriptor(in);
    options.out = drennik::fakes::ChildStream::descriptor(out);
    options.err = drennik::fakes::ChildStream::descriptor(err);
    return options;
  }
};

int openOrFail(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open " + path.string() + ": " + std::strerror(errno));
  return fd;
}

struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
  std::string text() const { return address + ":" + std::to_string(port); }
};

// A pbxsim run: count PBXs, each sending rounds × perRound 200-byte tickets
// as fast as its link takes them and dropping the link after each round.
class Simulator {
 public:
  Simulator(const fs::path& dir, const std::string& name, unsigned count, std::uint64_t perRound,
            unsigned rounds) {
    const fs::path portsFile = dir / (name + ".ports");
    const int null = openOrFail("/dev/null", O_RDONLY);
    const int out = openOrFail(dir / (name + ".out"), O_WRONLY | O_CREAT | O_TRUNC);
    errPath_ = dir / (name + ".err");
    const int err = openOrFail(errPath_, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<std::string> args{PBXSIM_BINARY,
                                  "--count",
                                  std::to_string(count),
                                  "--rate",
                                  "0",
                                  "--ticket-size",
                                  std::to_string(kTicketSize),
                                  "--tickets",
                                  std::to_string(perRound * rounds),
                                  "--drop-after",
                                  std::to_string(perRound),
                                  "--ports-file",
                                  portsFile.string(),
                                  "--duration",
                                  "1200"};
    if (count > 1) args.push_back("--spread-addresses");
    child_ = Child(args, null, out, err);
    ::close(null);
    ::close(out);
    ::close(err);
    const auto until = Clock::now() + 10s;
    while (!fs::exists(portsFile) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    std::istringstream lines(readFile(portsFile));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      Endpoint endpoint{"127.0.0.1", 0};
      if (count > 1) words >> endpoint.address;
      words >> endpoint.port;
      endpoints_.push_back(endpoint);
    }
    if (endpoints_.size() != count) fail("pbxsim did not listen: " + tail(readFile(errPath_)));
  }

  pid_t pid() const { return child_.pid(); }
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  void stop() { child_.end(SIGTERM, 10s); }

 private:
  Child child_;
  fs::path errPath_;
  std::vector<Endpoint> endpoints_;
};

// The drennik binary in a program folder of its own, run with --debug.
class Collector {
 public:
  Collector(const fs::path& folder, const std::vector<Endpoint>& links, int connectionInterval)
      : folder_(folder) {
    fs::create_directories(folder);
    fs::copy_file(DRENNIK_BINARY, folder / "drennik", fs::copy_options::overwrite_existing);
    std::string ini =
        "[TCP Service]\nextension=.dat\nfile_interval=3600\nconnection_interval=" +
        std::to_string(connectionInterval) +
        "\ndebug_mode=0\neliminate_nonascii=1\neliminate_0=1\ntimeout_interval=3600\n";
    for (std::size_t i = 0; i < links.size(); ++i)
      ini += std::to_string(i + 1) + "=" + links[i].text() + "\n";
    writeFile(folder / "drennik.ini", ini);
    const int null = openOrFail("/dev/null", O_RDONLY);
    const int out = openOrFail(folder / "run.out", O_WRONLY | O_CREAT | O_TRUNC);
    start_ = Clock::now();
    child_ = Child({(folder / "drennik").string(), "--debug"}, null, out, out);
    ::close(null);
    ::close(out);
    firstSweep_ = start_ + std::chrono::seconds(connectionInterval);
    const auto until = Clock::now() + 10s;
    while (!fs::exists(data()) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!fs::exists(data())) fail("the collector did not start: " + log());
  }

  pid_t pid() const { return child_.pid(); }
  fs::path data() const { return folder_ / "data"; }
  Clock::time_point firstSweep() const { return firstSweep_; }
  std::string log() const {
    return tail(readFile(folder_ / "drennik.log") + readFile(folder_ / "run.out"));
  }

  // Ends the run through the shutdown; the working files should be emptied
  // first, so the shutdown does not sync what was measured to the disk.
  void stop() {
    if (!child_.end(SIGTERM, 60s)) std::fprintf(stderr, "the collector did not end on SIGTERM\n");
  }

 private:
  fs::path folder_;
  Child child_;
  Clock::time_point start_;
  Clock::time_point firstSweep_;
};

// One measured round: from the first ticket byte readable in an output file
// to the last ticket readable in every one.
struct Round {
  double seconds = 0;
  double tickets = 0;
  double cpu = 0;        // of the copier (collector or all socats), seconds
  double senderCpu = 0;  // of the simulator, seconds
  double records = 0;    // collector only: records written (chunks)
  double statCpu = 0;    // collector only: from /proc/PID/stat
  double ticketsPerSecond() const { return tickets / seconds; }
  double cpuMicrosPerTicket() const { return cpu * 1e6 / tickets; }
};

std::string ticketHeader(unsigned pbx, std::uint64_t sequence) {
  char header[32];
  std::snprintf(header, sizeof header, "pbx%u %09llu ", pbx,
                static_cast<unsigned long long>(sequence));
  return header;
}

// The working files of one collector, kept open over its rounds: the
// collector keeps appending to the same file while no rotation comes.
class WorkingFiles {
 public:
  WorkingFiles(fs::path data, unsigned links)
      : data_(std::move(data)), fds_(links, -1), paths_(links) {}
  ~WorkingFiles() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WorkingFiles(const WorkingFiles&) = delete;
  WorkingFiles& operator=(const WorkingFiles&) = delete;

  // Opens the files that have appeared since the last call.
  void find() {
    if (std::find(fds_.begin(), fds_.end(), -1) == fds_.end()) return;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data_, error)) {
      const std::string name = entry.path().filename().string();
      const auto underscore = name.find('_');
      if (underscore == std::string::npos || !name.ends_with(".vrk")) continue;
      unsigned link = 0;
      std::from_chars(name.data(), name.data() + underscore, link);
      if (link < 1 || link > fds_.size() || fds_[link - 1] >= 0) continue;
      fds_[link - 1] = openOrFail(entry.path(), O_RDONLY);
      paths_[link - 1] = entry.path();
    }
  }

  std::size_t links() const { return fds_.size(); }

  std::size_t size(unsigned link) const {
    struct stat info {};
    if (fds_[link - 1] < 0 || ::fstat(fds_[link - 1], &info) != 0) return 0;
    return static_cast<std::size_t>(info.st_size);
  }

  std::string read(unsigned link, std::size_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    const ssize_t got = ::pread(fds_[link - 1], bytes.data(), length, static_cast<off_t>(offset));
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }

  // The round is in when the file ends with the round's last ticket and a
  // record end. A ticket may be split over two records, so the line breaks
  // are taken out before the look.
  bool holdsLast(unsigned link, std::uint64_t sequence) const {
    const std::size_t size = this->size(link);
    if (size < kTicketSize + 2) return false;
    const std::size_t span = std::min<std::size_t>(size, 4096);
    std::string end = read(link, size - span, span);
    if (!end.ends_with("\r\n")) return false;
    std::erase_if(end, [](char c) { return c == '\r' || c == '\n'; });
    const std::string header = ticketHeader(link, sequence);
    return end.size() >= kTicketSize &&
           end.compare(end.size() - kTicketSize, header.size(), header) == 0;
  }

  // Ticket bytes and records in the file: every byte other than CR and LF is
  // ticket text (the simulator's tickets hold none), every CR LF ends a record.
  std::pair<std::size_t, std::size_t> count(unsigned link) const {
    const std::string all = read(link, 0, size(link));
    std::size_t records = 0;
    for (std::size_t at = all.find("\r\n"); at != std::string::npos; at = all.find("\r\n", at + 2))
      ++records;
    return {all.size() - 2 * records, records};
  }

  // Empties the files: the next round starts from nothing, and what was
  // measured never has to reach the disk.
  void empty() {
    for (const auto& path : paths_) {
      if (!path.empty() && ::truncate(path.c_str(), 0) != 0) fail("cannot empty " + path.string());
    }
  }

 private:
  fs::path data_;
  std::vector<int> fds_;
  std::vector<fs::path> paths_;
};

Round collectorRound(const Collector& collector, WorkingFiles& files, pid_t simulator,
                     std::uint64_t perRound, unsigned round, Clock::time_point deadline) {
  const unsigned links = static_cast<unsigned>(files.links());
  const std::uint64_t last = perRound * round;
  Round result;
  Clock::time_point begin{};
  double cpuBegin = 0;
  double statBegin = 0;
  double senderBegin = 0;
  std::vector<bool> done(links, false);
  unsigned remaining = links;
  while (remaining > 0) {
    if (Clock::now() > deadline)
      fail("round " + std::to_string(round) + " did not complete: " + collector.log());
    files.find();
    if (begin == Clock::time_point{}) {
      for (unsigned link = 1; link <= links; ++link) {
        if (files.size(link) > 0) {
          begin = Clock::now();
          cpuBegin = cpuSeconds(collector.pid());
          statBegin = statSeconds(collector.pid());
          senderBegin = cpuSeconds(simulator);
          break;
        }
      }
    }
    if (begin != Clock::time_point{}) {
      for (unsigned link = 1; link <= links; ++link) {
        if (done[link - 1] || files.size(link) < perRound * kTicketSize) continue;
        if (files.holdsLast(link, last)) {
          done[link - 1] = true;
          --remaining;
        }
      }
    }
    if (remaining > 0) std::this_thread::sleep_for(1ms);
  }
  result.seconds = seconds(Clock::now() - begin);
  result.cpu = cpuSeconds(collector.pid()) - cpuBegin;
  result.statCpu = statSeconds(collector.pid()) - statBegin;
  result.senderCpu = cpuSeconds(simulator) - senderBegin;
  result.tickets = static_cast<double>(perRound) * links;
  for (unsigned link = 1; link <= links; ++link) {
    const auto [bytes, records] = files.count(link);
    if (bytes != perRound * kTicketSize) {
      fail("link " + std::to_string(link) + " stored " + std::to_string(bytes) +
           " ticket bytes in round " + std::to_string(round) + ", expected " +
           std::to_string(perRound * kTicketSize));
    }
    result.records += static_cast<double>(records);
  }
  files.empty();
  return result;
}

// One socat per link: it sends OnConnect and INIT_REQ from its standard input
// and appends what it receives to a file, as the collector would store it
// but for the filter and the record ends.
Round socatRound(const fs::path& dir, const Simulator& simulator, std::uint64_t perRound,
                 unsigned round) {
  const auto& endpoints = simulator.endpoints();
  const int null = openOrFail("/dev/null", O_WRONLY);
  const int err = openOrFail(dir / "socat.err", O_WRONLY | O_CREAT | O_APPEND);
  std::vector<Child> socats;
  std::vector<int> inputs;
  std::vector<int> files;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const fs::path file =
        dir / ("socat" + std::to_string(round) + "_" + std::to_string(i + 1) + ".bin");
    files.push_back(openOrFail(file, O_RDONLY | O_CREAT | O_TRUNC));
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) fail("cannot make a pipe");
    socats.emplace_back(
        std::vector<std::string>{"socat", "STDIN!!OPEN:" + file.string() + ",creat,append",
                                 "TCP:" + endpoints[i].text()},
        pipe[0], null, err);
    ::close(pipe[0]);
    inputs.push_back(pipe[1]);
  }
  ::close(null);
  ::close(err);
  // All of them connected before any of them starts the flow.
  std::this_thread::sleep_for(500ms);
  for (int input : inputs) {
    if (::write(input, kOnConnectAndInitReq.data(), kOnConnectAndInitReq.size()) !=
        static_cast<ssize_t>(kOnConnectAndInitReq.size())) {
      fail("socat did not take the handshake: " + tail(readFile(dir / "socat.err")));
    }
  }
  const auto size = [](int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  };
  const std::size_t expected = kHandshakeAnswerBytes + perRound * kTicketSize;
  const auto deadline = Clock::now() + 120s;
  Round result;
  Clock::time_point begin{};
  double cpuBegin = 0;
  double senderBegin = 0;
  const auto socatCpu = [&] {
    double total = 0;
    for (const Child& socat : socats) total += cpuSeconds(socat.pid());
    return total;
  };
  std::vector<bool> done(files.size(), false);
  std::size_t remaining = files.size();
  while (remaining > 0) {
    if (Clock::now() > deadline)
      fail("socat round did not complete: " + tail(readFile(dir / "socat.err")));
    if (begin == Clock::time_point{} && std::any_of(files.begin(), files.end(), [&](int fd) {
          return size(fd) > kHandshakeAnswerBytes;
        })) {
      begin = Clock::now();
      cpuBegin = socatCpu();
      senderBegin = cpuSeconds(simulator.pid());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (done[i] || size(files[i]) < expected) continue;
      done[i] = true;
      --remaining;
    }
    if (remaining > 0) std::this_thread::sleep_for(1ms);
  }
  // socat lingers half a second after the simulator's drop, so it is still
  // there to be read.
  result.seconds = seconds(Clock::now() - begin);
  result.cpu = socatCpu() - cpuBegin;
  result.senderCpu = cpuSeconds(simulator.pid()) - senderBegin;
  result.tickets = static_cast<double>(perRound) * static_cast<double>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (size(files[i]) != expected)
      fail("socat file " + std::to_string(i + 1) + " has more bytes than sent");
    ::close(files[i]);
    ::close(inputs[i]);
  }
  for (Child& socat : socats) socat.end(0, 10s);
  for (std::size_t i = 0; i < files.size(); ++i) {
    fs::remove(dir / ("socat" + std::to_string(round) + "_" + std::to_string(i + 1) + ".bin"));
  }
  return result;
}

// ---- Latency: a PBX of our own that stamps each ticket as it writes it.

// The listeners of the latency PBX: link 1 on 127.0.0.1, links 2 to 101 on
// 127.0.0.2 to 127.0.0.101, so every link has a host text of its own.
class LatencyPbx {
 public:
  LatencyPbx() {
    for (unsigned link = 1; link <= 1 + kManyLinks; ++link) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(0x7F000000u | link);
      socklen_t length = sizeof address;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 128) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("the latency PBX cannot listen: " + std::string(std::strerror(errno)));
      }
      listeners_.push_back(fd);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      endpoints_.push_back({text, ntohs(address.sin_port)});
    }
    links_.assign(listeners_.size(), -1);
  }
  ~LatencyPbx() {
    for (int fd : listeners_) ::close(fd);
    for (int fd : links_) {
      if (fd >= 0) ::close(fd);
    }
  }
  LatencyPbx(const LatencyPbx&) = delete;
  LatencyPbx& operator=(const LatencyPbx&) = delete;

  const std::vector<Endpoint>& endpoints() const { return endpoints_; }

  // Accepts every link and answers OnConnect with proceed and INIT_REQ with
  // INIT_RSP, until every link is through or the deadline passes.
  void handshake(Clock::time_point deadline) {
    struct Pending {
      unsigned link;
      int fd;
      std::string received;
      bool proceeded = false;
    };
    std::vector<Pending> pending;
    std::size_t ready = 0;
    while (ready < links_.size()) {
      if (Clock::now() > deadline)
        fail("only " + std::to_string(ready) + " latency links came through the handshake");
      std::vector<pollfd> polls;
      for (int fd : listeners_) polls.push_back({fd, POLLIN, 0});
      for (const Pending& p : pending) polls.push_back({p.fd, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        const int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) pending.push_back({static_cast<unsigned>(i + 1), fd, {}});
      }
      for (std::size_t i = listeners_.size(); i < polls.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pending& p = pending[i - listeners_.size()];
        char buffer[256];
        const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
        if (got <= 0) fail("the collector closed latency link " + std::to_string(p.link));
        p.received.append(buffer, static_cast<std::size_t>(got));
        if (!p.proceeded && p.received.find(kOnConnect) != std::string::npos) {
          p.proceeded = true;
          sendAll(p.fd, kProceed);
        }
        if (p.proceeded && p.received.find(kInitReq) != std::string::npos) {
          sendAll(p.fd, kInitRsp);
          links_[p.link - 1] = p.fd;
          p.fd = -1;
          ++ready;
        }
      }
      std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });
    }
  }

  int link(unsigned index) const { return links_[index - 1]; }

  static void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) fail("a latency link refused a write: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

 private:
  std::vector<int> listeners_;
  std::vector<Endpoint> endpoints_;
  std::vector<int> links_;
};

// Ticket number n (from 0 over the whole leg), 200 printable bytes.
std::string latencyTicket(std::uint64_t number, unsigned link) {
  char header[40];
  std::snprintf(header, sizeof header, "lat %09llu %03u ", static_cast<unsigned long long>(number),
                link);
  std::string ticket(header);
  for (std::size_t i = ticket.size(); i < kTicketSize; ++i)
    ticket.push_back(static_cast<char>('a' + (number + i) % 26));
  return ticket;
}

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Tails the working files on inotify and matches each ticket read against
// the time its write began.
class LatencyReader {
 public:
  LatencyReader(fs::path data, std::size_t tickets)
      : data_(std::move(data)), sent_(tickets), latency_(tickets, -1) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 || ::inotify_add_watch(inotify_, data_.c_str(), IN_CREATE | IN_MODIFY) < 0) {
      fail("cannot watch the data folder: " + std::string(std::strerror(errno)));
    }
    for (auto& stamp : sent_) stamp.store(0, std::memory_order_relaxed);
  }
  ~LatencyReader() {
    if (thread_.joinable()) thread_.join();
    for (auto& [link, file] : files_) ::close(file.fd);
    ::close(inotify_);
  }
  LatencyReader(const LatencyReader&) = delete;
  LatencyReader& operator=(const LatencyReader&) = delete;

  // Called by the sender just before it writes ticket n.
  void sending(std::uint64_t number) {
    sent_[number].store(nowNanoseconds(), std::memory_order_release);
  }

  void start(Clock::time_point deadline) {
    thread_ = std::thread([this, deadline] { run(deadline); });
  }

  // Waits for the reader; the latencies in microseconds of tickets [from, to).
  std::vector<double> latencies(std::size_t from, std::size_t to) {
    if (thread_.joinable()) thread_.join();
    std::vector<double> micros;
    for (std::size_t i = from; i < to; ++i) {
      if (latency_[i] >= 0) micros.push_back(static_cast<double>(latency_[i]) / 1e3);
    }
    return micros;
  }

  std::size_t records(unsigned fromLink, unsigned toLink) const {
    std::size_t total = 0;
    for (const auto& [link, file] : files_) {
      if (link >= fromLink && link <= toLink) total += file.records;
    }
    return total;
  }

 private:
  struct File {
    int fd = -1;
    std::size_t offset = 0;
    std::string text;  // ticket bytes not yet a whole ticket
    std::size_t records = 0;
  };

  void run(Clock::time_point deadline) {
    alignas(inotify_event) char buffer[16384];
    while (seen_ < latency_.size() && Clock::now() < deadline) {
      pollfd p{inotify_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0) take(event->name);
      }
    }
  }

  void take(const std::string& name) {
    const auto underscore = name.find('_');
    if (underscore == std::string::npos || !name.ends_with(".vrk")) return;
    unsigned link = 0;
    std::from_chars(name.data(), name.data() + underscore, link);
    File& file = files_[link];
    if (file.fd < 0) {
      file.fd = ::open((data_ / name).c_str(), O_RDONLY | O_CLOEXEC);
      if (file.fd < 0) return;
    }
    char bytes[65536];
    for (;;) {
      const ssize_t got = ::pread(file.fd, bytes, sizeof bytes, static_cast<off_t>(file.offset));
      if (got <= 0) break;
      const std::int64_t readAt = nowNanoseconds();
      file.offset += static_cast<std::size_t>(got);
      for (ssize_t i = 0; i < got; ++i) {
        if (bytes[i] == '\n') ++file.records;
        if (bytes[i] == '\r' || bytes[i] == '\n') continue;
        file.text.push_back(bytes[i]);
        if (file.text.size() < kTicketSize) continue;
        std::uint64_t number = 0;
        std::from_chars(file.text.data() + 4, file.text.data() + 13, number);
        if (file.text.starts_with("lat ") && number < latency_.size() && latency_[number] < 0) {
          latency_[number] = readAt - sent_[number].load(std::memory_order_acquire);
          ++seen_;
        }
        file.text.clear();
      }
    }
  }

  fs::path data_;
  int inotify_ = -1;
  std::vector<std::atomic<std::int64_t>> sent_;
  std::vector<std::int64_t> latency_;  // nanoseconds; -1 until read
  std::size_t seen_ = 0;
  std::map<unsigned, File> files_;
  std::thread thread_;
};

struct Spread {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Spread spread(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(values.size())))];
  };
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.max = values.back();
  return s;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Options {
  unsigned rounds = 3;
  std::uint64_t tickets = 500000;  // per round, over all links
  double latencySeconds = 12;
  double latencyRate = 200;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc)
      fail("usage: ticket_flow_bench [--rounds N] [--tickets N] [--latency-seconds S]");
    const char* value = argv[++i];
    if (name == "--rounds") {
      o.rounds = static_cast<unsigned>(std::clamp(std::atoi(value), 1, 5));
    } else if (name == "--tickets") {
      o.tickets =
          std::clamp<std::uint64_t>(std::strtoull(value, nullptr, 10), kManyLinks, 10000000);
    } else if (name == "--latency-seconds") {
      o.latencySeconds = std::clamp(std::atof(value), 1.0, 120.0);
    } else {
      fail("unknown option " + std::string(name));
    }
  }
  o.tickets -= o.tickets % kManyLinks;
  return o;
}

// One line a round. copier and sender: CPU busy over the round; stat us/t:
// the collector's CPU a ticket again, from /proc/PID/stat; t/record: tickets
// a record, the collector's mean chunk.
void printRound(const char* leg, unsigned round, const Round& r, double sinceStart) {
  const bool collector = r.records > 0;
  char stat[16] = "-";
  char perRecord[16] = "-";
  if (collector) {
    std::snprintf(stat, sizeof stat, "%.2f", r.statCpu * 1e6 / r.tickets);
    std::snprintf(perRecord, sizeof perRecord, "%.1f", r.tickets / r.records);
  }
  std::printf("%-19s %5u %8.0f %8.2f %10.0f %9.2f %9s %7.0f%% %7.0f%% %8s  (at %.0f s)\n", leg,
              round, r.tickets, r.seconds, r.ticketsPerSecond(), r.cpuMicrosPerTicket(), stat,
              100 * r.cpu / r.seconds, 100 * r.senderCpu / r.seconds, perRecord, sinceStart);
  std::fflush(stdout);
}

// socat is found on PATH; the run stops before its long waits without it.
void requireSocat() {
  const int null = openOrFail("/dev/null", O_RDWR);
  try {
    Child probe({"socat", "-V"}, null, null, null);
    probe.end(0, 5s);
  } catch (const BenchFailure& failure) {
    ::close(null);
    fail(std::string(failure.what()) + " (tools/install-deps installs it)");
  }
  ::close(null);
}

std::string cpuModel() {
  std::istringstream info(readFile("/proc/cpuinfo"));
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

void run(const Options& options) {
  requireSocat();
  std::printf("Machine: %u cores (%s)\n", std::thread::hardware_concurrency(), cpuModel().c_str());
  TempDir dir;
  const auto t0 = Clock::now();
  const auto since = [&] { return seconds(Clock::now() - t0); };
  const std::uint64_t perLinkOne = options.tickets;
  const std::uint64_t perLinkMany = options.tickets / kManyLinks;

  Simulator simOne(dir.path(), "sim_one", 1, perLinkOne, options.rounds);
  Simulator simMany(dir.path(), "sim_many", kManyLinks, perLinkMany, options.rounds);
  Simulator socatOne(dir.path(), "sim_socat_one", 1, perLinkOne, options.rounds);
  Simulator socatMany(dir.path(), "sim_socat_many", kManyLinks, perLinkMany, options.rounds);
  LatencyPbx latencyPbx;

  // The sweeps: one link at 40, 80, ... s; 100 links at 60, 100, ... s;
  // the latency links 40 s after the last round of 100 links.
  const int latencyInterval = kSweepPeriod * static_cast<int>(options.rounds) + kSweepPeriod;
  Collector one(dir.path() / "one", simOne.endpoints(), kSweepPeriod);
  Collector latency(dir.path() / "latency", latencyPbx.endpoints(), latencyInterval);
  std::this_thread::sleep_until(t0 + std::chrono::seconds(kStagger));
  Collector many(dir.path() / "many", simMany.endpoints(), kSweepPeriod);
  WorkingFiles oneFiles(one.data(), 1);
  WorkingFiles manyFiles(many.data(), kManyLinks);

  std::printf(
      "Throughput: %zu-byte tickets, pbxsim --rate 0, %llu tickets a round; 1 link and %u links\n",
      kTicketSize, static_cast<unsigned long long>(options.tickets), kManyLinks);
  std::printf("%-19s %5s %8s %8s %10s %9s %9s %8s %8s %8s\n", "leg", "round", "tickets", "seconds",
              "tickets/s", "CPU us/t", "stat us/t", "copier", "sender", "t/record");
  std::vector<Round> collectorOne, collectorMany, baselineOne, baselineMany;
  std::vector<std::pair<bool, unsigned>> deferred;  // socat rounds for the end: many?, round
  const auto socatRoundNow = [&](bool manyLinks, unsigned round) {
    const Round r = socatRound(dir.path(), manyLinks ? socatMany : socatOne,
                               manyLinks ? perLinkMany : perLinkOne, round);
    (manyLinks ? baselineMany : baselineOne).push_back(r);
    printRound(manyLinks ? "socat 100 links" : "socat 1 link", round, r, since());
  };
  // A socat round runs now when it ends well before the next collector sweep.
  const auto socatOrDefer = [&](bool manyLinks, unsigned round, double collectorSeconds,
                                Clock::time_point nextSweep) {
    const auto estimate = std::chrono::duration<double>(1.5 * collectorSeconds + 4);
    if (Clock::now() + std::chrono::duration_cast<Clock::duration>(estimate) < nextSweep) {
      socatRoundNow(manyLinks, round);
    } else {
      deferred.emplace_back(manyLinks, round);
    }
  };
  for (unsigned round = 1; round <= options.rounds; ++round) {
    const auto period = std::chrono::seconds(kSweepPeriod * (round - 1));
    const auto sweepOne = one.firstSweep() + period;
    const auto sweepMany = many.firstSweep() + period;
    const Round r1 = collectorRound(one, oneFiles, simOne.pid(), perLinkOne, round, sweepOne + 30s);
    collectorOne.push_back(r1);
    printRound("collector 1 link", round, r1, since());
    if (round == options.rounds) one.stop();
    socatOrDefer(false, round, r1.seconds, sweepMany);
    const Round rm =
        collectorRound(many, manyFiles, simMany.pid(), perLinkMany, round, sweepMany + 30s);
    collectorMany.push_back(rm);
    printRound("collector 100 links", round, rm, since());
    if (round == options.rounds) many.stop();
    socatOrDefer(true, round, rm.seconds,
                 round == options.rounds ? latency.firstSweep()
                                         : sweepOne + std::chrono::seconds(kSweepPeriod));
  }
  simOne.stop();
  simMany.stop();

  // Latency: first link 1 alone at the rate, then the rate spread over links
  // 2 to 101 in turn.
  const auto perPhase = static_cast<std::size_t>(options.latencySeconds * options.latencyRate);
  LatencyReader reader(latency.data(), 2 * perPhase);
  latencyPbx.handshake(latency.firstSweep() + 30s);
  const double latencyStart = since();
  std::this_thread::sleep_for(500ms);  // INIT_RSP handled before the first ticket
  reader.start(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(2 * options.latencySeconds + 20)));
  const auto gap = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.latencyRate));
  double phaseCpu[2] = {0, 0};
  for (int phase = 0; phase < 2; ++phase) {
    const double cpuBefore = cpuSeconds(latency.pid());
    auto next = Clock::now();
    for (std::size_t i = 0; i < perPhase; ++i) {
      const std::uint64_t number = phase * perPhase + i;
      const unsigned link = phase == 0 ? 1 : 2 + static_cast<unsigned>(i % kManyLinks);
      const std::string ticket = latencyTicket(number, link);
      std::this_thread::sleep_until(next);
      reader.sending(number);
      LatencyPbx::sendAll(latencyPbx.link(link), ticket);
      next += gap;
    }
    std::this_thread::sleep_for(500ms);
    phaseCpu[phase] = cpuSeconds(latency.pid()) - cpuBefore;
  }
  const Spread single = spread(reader.latencies(0, perPhase));
  const Spread spreadMany = spread(reader.latencies(perPhase, 2 * perPhase));
  const std::size_t singleRecords = reader.records(1, 1);
  const std::size_t manyRecords = reader.records(2, 1 + kManyLinks);
  latency.stop();

  for (const auto& [manyLinks, round] : deferred) socatRoundNow(manyLinks, round);
  socatOne.stop();
  socatMany.stop();

  const auto medianOf = [](const std::vector<Round>& rounds, auto figure) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(figure(r));
    return median(values);
  };
  const auto rate = [](const Round& r) { return r.ticketsPerSecond(); };
  const auto cpu = [](const Round& r) { return r.cpuMicrosPerTicket(); };
  std::printf("\nMedians of %u rounds       collector      socat   collector/socat\n",
              options.rounds);
  for (const auto& [label, c, s] : {std::tuple{"1 link", &collectorOne, &baselineOne},
                                    std::tuple{"100 links", &collectorMany, &baselineMany}}) {
    const double cr = medianOf(*c, rate);
    const double sr = medianOf(*s, rate);
    const double cc = medianOf(*c, cpu);
    const double sc = medianOf(*s, cpu);
    std::printf("%-9s tickets/s      %10.0f %10.0f %10.2f\n", label, cr, sr, cr / sr);
    std::printf("%-9s CPU us/ticket  %10.2f %10.2f %10.2f\n", label, cc, sc, cc / sc);
  }
  std::printf("\nLatency, write to readable in the working file, %.0f tickets/s (from %.0f s):\n",
              options.latencyRate, latencyStart);
  std::printf("%-36s %7s %10s %10s %10s %9s %10s\n", "", "tickets", "median us", "p99 us", "max us",
              "records", "CPU us/t");
  std::printf("%-36s %7zu %10.1f %10.1f %10.1f %9zu %10.1f\n", "1 link", single.count,
              single.median, single.p99, single.max, singleRecords,
              phaseCpu[0] * 1e6 / static_cast<double>(perPhase));
  std::printf("%-36s %7zu %10.1f %10.1f %10.1f %9zu %10.1f\n", "100 links in turn",
              spreadMany.count, spreadMany.median, spreadMany.p99, spreadMany.max, manyRecords,
              phaseCpu[1] * 1e6 / static_cast<double>(perPhase));
  if (single.count != perPhase || spreadMany.count != perPhase)
    fail("not every latency ticket was read back");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    run(parseOptions(argc, argv));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ticket_flow_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
