// Many links to loopback listeners, in process: the service object on the
// real Asio event loop and sockets, the POSIX clock, file system and process
// information, and a silent service control (no journal). For each link
// count it measures
//   - resident memory after the start with every link configured and closed,
//     and after every link is connected and idle;
//   - the CPU time of one connect sweep (the sweep's own thread: the calls,
//     not their completions), and the time until every link is connected;
//   - the CPU time of one inactivity pass with every link active (nothing is
//     closed) and with every link inactive (every link is closed).
//
// Each link count runs in a forked process of its own, so that one count's
// memory does not show in the next. The listeners run in forked acceptor
// processes: in process, every connected link would cost two descriptors.
// Every link has a loopback address of its own (127.10.x.y), since host texts
// must be unique; the acceptors take each connection and read and drop what
// arrives (the OnConnect bytes) and send nothing, so the links stay idle.
//
// The measuring runs on a thread with a large stack (see measureThread); it
// also reports how deep the connected handlers nest and how much stack that
// takes, which is part of the resident memory after the connects.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_loop.h"
#include "platform/asio/asio_socket.h"
#include "platform/platform.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/posix_process_info.h"
#include "service/tcp_client_svc.h"

namespace {

namespace fs = std::filesystem;
using namespace drennik;
using namespace drennik::bench;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRounds = 5;  // connect sweep, then the two passes; medians of these
constexpr auto kConnectBound = std::chrono::seconds(60);  // per round
constexpr int kLinksPerAcceptor = 2500;
constexpr int kAcceptorLifetimeSeconds = 600;  // an acceptor ends by itself after this

// --- Measuring -------------------------------------------------------------

double threadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double processCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// User and system CPU time of the whole process, in ms.
std::pair<double, double> processUserSystemMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return {ms(usage.ru_utime), ms(usage.ru_stime)};
}

double msSince(SteadyClock::time_point begin) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
}

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// --- Listeners and acceptors ----------------------------------------------

std::string loopbackHost(int i) {
  return "127.10." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

struct Listener {
  int fd = -1;
  std::string host;
  int port = 0;
};

Listener listenOn(const std::string& host) {
  Listener listener{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), host, 0};
  if (listener.fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 16) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", host.c_str(), std::strerror(errno));
    std::exit(1);
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// Serves its share of the listeners until the control pipe closes, the
// parent dies, or its lifetime has passed.
[[noreturn]] void acceptorMain(const std::vector<Listener>& all, std::size_t first,
                               std::size_t last, int control) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i < first || i >= last) ::close(all[i].fd);
  }
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 32;
  auto watch = [poller](int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(fd) | tag;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  };
  for (std::size_t i = first; i < last; ++i) watch(all[i].fd, kListenerTag);
  watch(control, kListenerTag << 1);

  const auto deadline = SteadyClock::now() + std::chrono::seconds(kAcceptorLifetimeSeconds);
  epoll_event events[256];
  char sink[4096];
  while (SteadyClock::now() < deadline) {
    const int count = ::epoll_wait(poller, events, 256, 1000);
    for (int e = 0; e < count; ++e) {
      const std::uint64_t data = events[e].data.u64;
      const int fd = static_cast<int>(data & 0xffffffffU);
      if (data & (kListenerTag << 1)) _exit(0);  // the parent closed the pipe
      if (data & kListenerTag) {
        for (int accepted;
             (accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          watch(accepted, 0);
        }
        continue;
      }
      const ssize_t got = ::read(fd, sink, sizeof sink);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ::close(fd);
    }
  }
  _exit(0);
}

// --- Platform pieces -------------------------------------------------------

// Passes every socket event on to the service object and counts the
// outcomes of the connects.
class CountingEvents : public SocketEvents {
 public:
  void wsClient_Connect(std::int16_t index) override {
    ++connected;
    // The handler runs pending events nested, and those may be other links'
    // connected events: the depth shows how far that recursion goes.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (depth == 0) outermostFrame = frame;
    lowestFrame = std::min(lowestFrame, frame);
    deepest = std::max(deepest, ++depth);
    target->wsClient_Connect(index);
    --depth;
  }

  // Stack taken by the nested connected handlers, in bytes.
  std::uintptr_t stackSpan() const {
    return outermostFrame > lowestFrame ? outermostFrame - lowestFrame : 0;
  }
  void wsClient_Close(std::int16_t index) override {
    ++closed;
    target->wsClient_Close(index);
  }
  void wsClient_Error(std::int16_t index, std::int32_t number,
                      const std::string& description) override {
    ++errors;
    if (errors == 1) std::fprintf(stderr, "link %d: %s\n", index, description.c_str());
    target->wsClient_Error(index, number, description);
  }
  void wsClient_DataArrival(std::int16_t index, std::int32_t bytesTotal) override {
    target->wsClient_DataArrival(index, bytesTotal);
  }
  void dataWaiting(std::int16_t index) override { target->dataWaiting(index); }

  SocketEvents* target = nullptr;
  int connected = 0;
  int closed = 0;
  int errors = 0;
  int depth = 0;
  int deepest = 0;
  std::uintptr_t outermostFrame = 0;
  std::uintptr_t lowestFrame = UINTPTR_MAX;
};

class CountingSockets : public SocketFactory {
 public:
  explicit CountingSockets(SocketFactory& inner) : inner_(inner) {}
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents& events) override {
    events_.target = &events;
    return inner_.createSocket(index, events_);
  }
  CountingEvents& events() { return events_; }

 private:
  SocketFactory& inner_;
  CountingEvents events_;
};

int linksInState(const TCPClientSvc& svc, SocketState state) {
  int count = 0;
  for (const ClientSocket* link : svc.linkTable().links()) count += link->state() == state;
  return count;
}

// --- One link count ----------------------------------------------------------

// What one link count's process hands back to the parent, through a pipe.
struct Summary {
  int links = 0;
  long rssBaseKiB = 0, rssIdleKiB = 0, rssConnectedKiB = 0;
  double stackKiB = 0;  // of the nested connected handlers, part of rssConnectedKiB
  int deepestNesting = 0;
  double sweepCpuMs = 0, sweepWallMs = 0, allConnectedMs = 0, connectCpuMs = 0;
  double connectSystemMs = 0;  // the part of connectCpuMs spent in the kernel
  double activePassCpuMs = 0, inactivePassCpuMs = 0;
};

bool measure(int links, Summary& summary) {
  summary.links = links;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(links) + 256) {
    std::fprintf(stderr, "%d links: the open-file limit %llu is too low\n", links,
                 static_cast<unsigned long long>(limit.rlim_cur));
    return false;
  }

  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("drennik-links-" + std::to_string(random()));
  fs::create_directory(folder);

  std::vector<Listener> listeners;
  listeners.reserve(static_cast<std::size_t>(links));
  for (int i = 0; i < links; ++i) listeners.push_back(listenOn(loopbackHost(i)));

  int control[2];
  if (::pipe2(control, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return false;
  }
  std::vector<pid_t> acceptors;
  for (std::size_t first = 0; first < listeners.size(); first += kLinksPerAcceptor) {
    const std::size_t last = std::min(listeners.size(), first + kLinksPerAcceptor);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(control[1]);
      acceptorMain(listeners, first, last, control[0]);
    }
    acceptors.push_back(pid);
  }
  ::close(control[0]);
  for (const Listener& listener : listeners) ::close(listener.fd);

  {
    std::ofstream ini(folder / "drennik.ini");
    ini << "[TCP Service]\n"
           "debug_mode=0\n"
           "connection_interval=3600\n"
           "file_interval=3600\n"
           "timeout_interval=3600\n";
    for (const Listener& listener : listeners) {
      ini << &listener - listeners.data() + 1 << '=' << listener.host << ':' << listener.port
          << '\n';
    }
  }
  listeners.clear();
  listeners.shrink_to_fit();

  std::vector<double> sweepCpu, sweepWall, allConnected, connectCpu, connectSystem;
  std::vector<double> activePass, inactivePass;
  bool ok = true;
  {
    asio::io_context io(1);
    asio_platform::AsioEventLoop loop(io);
    asio_platform::AsioSocketFactory asioSockets(io);
    CountingSockets sockets(asioSockets);
    SilentServiceControl serviceControl;
    posix::PosixClock clock;
    posix::PosixFileSystem files;
    fakes::FakeFolderWatch folderWatch;
    NoDesktop desktop;
    posix::PosixProcessInfo process((folder / "drennik").string(), {"--debug"});
    TCPClientSvc svc(
        Platform{serviceControl, sockets, loop, clock, files, folderWatch, desktop, process});

    summary.rssBaseKiB = residentKiB();
    svc.Form_Load();  // debug mode: the start sequence runs at once
    if (!svc.loaded() || svc.linkTable().size() != static_cast<std::size_t>(links)) {
      std::fprintf(stderr, "%d links: the start failed; see drennik.log\n", links);
      std::exit(1);
    }
    // Only the calls below sweep: the timers would do so only after an hour.
    svc.tmrConnectTCP().setEnabled(false);
    svc.tmrFileTimer().setEnabled(false);
    summary.rssIdleKiB = residentKiB();

    CountingEvents& events = sockets.events();
    for (int round = 0; round < kRounds && ok; ++round) {
      events.connected = events.errors = events.closed = 0;
      const double processBefore = processCpuMs();
      const double systemBefore = processUserSystemMs().second;
      const auto begin = SteadyClock::now();
      const double threadBefore = threadCpuMs();
      svc.ConnectSweep();
      sweepCpu.push_back(threadCpuMs() - threadBefore);
      sweepWall.push_back(msSince(begin));

      const auto deadline = begin + kConnectBound;
      while (events.connected + events.errors + events.closed < links &&
             SteadyClock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(5));
      }
      allConnected.push_back(msSince(begin));
      connectCpu.push_back(processCpuMs() - processBefore);
      connectSystem.push_back(processUserSystemMs().second - systemBefore);
      if (events.connected != links) {
        std::fprintf(stderr, "%d links: %d connected, %d errors, %d closed within the bound\n",
                     links, events.connected, events.errors, events.closed);
        ok = false;
        break;
      }
      if (round == 0) summary.rssConnectedKiB = residentKiB();

      // Every link came up since the last pass: nothing is closed.
      double before = threadCpuMs();
      svc.CloseConnections(false);
      activePass.push_back(threadCpuMs() - before);
      const int stillConnected = linksInState(svc, SocketState::kConnected);

      // Nothing arrived since: every link is closed.
      before = threadCpuMs();
      svc.CloseConnections(false);
      inactivePass.push_back(threadCpuMs() - before);
      const int nowClosed = linksInState(svc, SocketState::kClosed);
      if (stillConnected != links || nowClosed != links) {
        std::fprintf(stderr,
                     "%d links: %d stayed up in the active pass, %d closed after the "
                     "inactive pass\n",
                     links, stillConnected, nowClosed);
        ok = false;
      }
      // The aborted waits of the closed links complete now, not in the next round.
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(100));
    }
    summary.deepestNesting = events.deepest;
    summary.stackKiB = static_cast<double>(events.stackSpan()) / 1024.0;
    svc.Unload();
  }

  ::close(control[1]);  // the acceptors end
  for (pid_t pid : acceptors) ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!ok) return false;

  summary.sweepCpuMs = median(sweepCpu);
  summary.sweepWallMs = median(sweepWall);
  summary.allConnectedMs = median(allConnected);
  summary.connectCpuMs = median(connectCpu);
  summary.connectSystemMs = median(connectSystem);
  summary.activePassCpuMs = median(activePass);
  summary.inactivePassCpuMs = median(inactivePass);
  return true;
}

// The measurement runs on a thread whose stack size is chosen (default 8 MiB,
// as the program's main thread): the connected handler runs pending events
// nested, so the stack is part of what is measured.
struct MeasureCall {
  int links;
  Summary summary;
  bool ok = false;
};

void* measureThread(void* argument) {
  auto* call = static_cast<MeasureCall*>(argument);
  call->ok = measure(call->links, call->summary);
  return nullptr;
}

// Runs one link count in a forked process and reads its summary back.
bool measureInChild(int links, std::size_t stackBytes, Summary& summary) {
  int channel[2];
  if (::pipe(channel) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    posix::prepareProcess();  // SIGPIPE ignored, open-file limit at its hard limit
    MeasureCall call{links, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, measureThread, &call) != 0) _exit(1);
    pthread_join(thread, nullptr);
    if (call.ok && ::write(channel[1], &call.summary, sizeof call.summary) !=
                       static_cast<ssize_t>(sizeof call.summary)) {
      _exit(1);
    }
    _exit(call.ok ? 0 : 1);
  }
  ::close(channel[1]);
  const bool got =
      ::read(channel[0], &summary, sizeof summary) == static_cast<ssize_t>(sizeof summary);
  ::close(channel[0]);
  int result = 0;
  ::waitpid(pid, &result, 0);
  if (WIFSIGNALED(result)) {
    std::fprintf(stderr, "%d links: the measurement ended by signal %d\n", links, WTERMSIG(result));
  }
  return got;
}

// Bytes per link from one count to the next: the fixed cost drops out.
std::string slope(long from, long to, int fromLinks, int toLinks) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f",
                static_cast<double>(to - from) * 1024.0 / (toLinks - fromLinks));
  return text;
}

}  // namespace

// Arguments: link counts (default 1000 3000 10000); "--stack-mib N" sets
// the measuring thread's stack (default 8, as the main thread's).
int main(int argc, char** argv) {
  std::vector<int> counts;
  std::size_t stackMiB = 8;  // the main thread's default
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stack-mib") == 0 && i + 1 < argc) {
      stackMiB = std::strtoul(argv[++i], nullptr, 10);
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {1000, 3000, 10000};
  for (int links : counts) {
    if (links < 1 || links > 32767) {
      std::fprintf(stderr, "a link count lies in 1 to 32767\n");
      return 2;
    }
  }

  std::vector<Summary> results;
  for (int links : counts) {
    Summary summary;
    if (!measureInChild(links, stackMiB << 20, summary)) {
      std::fprintf(stderr, "%d links: the measurement failed\n", links);
      return 1;
    }
    results.push_back(summary);
  }

  std::printf("Resident memory (VmRSS) above the process before the start; stack %zu MiB\n",
              stackMiB);
  std::printf("%7s %9s %9s %11s %9s %11s %9s %12s %8s\n", "links", "base KiB", "idle KiB",
              "idle B/link", "slope B", "conn B/link", "slope B", "stack B/link", "nesting");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Summary& r = results[i];
    const double n = r.links;
    std::string idleSlope = "-";
    std::string connectedSlope = "-";
    if (i > 0) {
      const Summary& p = results[i - 1];
      idleSlope = slope(p.rssIdleKiB - p.rssBaseKiB, r.rssIdleKiB - r.rssBaseKiB, p.links, r.links);
      connectedSlope = slope(p.rssConnectedKiB - p.rssBaseKiB, r.rssConnectedKiB - r.rssBaseKiB,
                             p.links, r.links);
    }
    std::printf("%7d %9ld %9ld %11.0f %9s %11.0f %9s %12.0f %8d\n", r.links, r.rssBaseKiB,
                r.rssIdleKiB, (r.rssIdleKiB - r.rssBaseKiB) * 1024.0 / n, idleSlope.c_str(),
                (r.rssConnectedKiB - r.rssBaseKiB) * 1024.0 / n, connectedSlope.c_str(),
                r.stackKiB * 1024.0 / n, r.deepestNesting);
  }
  std::printf(
      "\nCPU time, medians of %d rounds; sweeps and passes: their own thread only;\n"
      "until all up: wall time, and CPU of the whole process with its kernel part\n",
      kRounds);
  std::printf("%7s %9s %8s | %9s %8s %8s %8s | %9s %8s | %9s %8s\n", "links", "sweep ms", "us/link",
              "all up ms", "us/link", "cpu us", "sys us", "active ms", "us/link", "inact ms",
              "us/link");
  for (const Summary& r : results) {
    const double n = r.links;
    std::printf("%7d %9.2f %8.2f | %9.1f %8.1f %8.1f %8.1f | %9.3f %8.4f | %9.2f %8.2f\n", r.links,
                r.sweepCpuMs, r.sweepCpuMs * 1e3 / n, r.allConnectedMs, r.allConnectedMs * 1e3 / n,
                r.connectCpuMs * 1e3 / n, r.connectSystemMs * 1e3 / n, r.activePassCpuMs,
                r.activePassCpuMs * 1e3 / n, r.inactivePassCpuMs, r.inactivePassCpuMs * 1e3 / n);
  }
  return 0;
}
