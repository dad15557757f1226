// The stall of the event loop while a connect sweep meets thousands of
// refusing links, in process: the service object on the real Asio event
// loop and sockets, the POSIX clock, file system and process information,
// and a silent service control (no journal). Every link has a loopback
// address of its own (127.10.x.y) on a port where nothing listens, so each
// connect is refused at once and its error handler writes an entry to
// drennik.log. A probe timer due every millisecond on the same loop records
// the longest gap between its runs: how long any other event (a PBX's data,
// a tick, a status request) would have waited.
//
// The error handler closes each refused link, so every sweep connects every
// link again. Per sweep: the wall time of the ConnectSweep call itself (its
// first slice, once the sweep is sliced), the longest probe gap in the 3 s
// after it, and the connects refused meanwhile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "e2e/e2e_support.h"
#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_loop.h"
#include "platform/asio/asio_socket.h"
#include "platform/platform.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_process_info.h"
#include "service/tcp_client_svc.h"

namespace {

namespace fs = std::filesystem;
using namespace drennik;
using namespace drennik::bench;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSweeps = 6;

// Re-arms itself every millisecond and keeps the longest gap between runs.
class Probe {
 public:
  explicit Probe(asio::io_context& io) : timer_(io) {}
  void start() {
    last_ = SteadyClock::now();
    arm();
  }
  double takeLongestMs() { return std::exchange(longestMs_, 0.0); }

 private:
  void arm() {
    timer_.expires_after(std::chrono::milliseconds(1));
    timer_.async_wait([this](const asio::error_code& error) {
      if (error) return;
      const auto now = SteadyClock::now();
      longestMs_ =
          std::max(longestMs_, std::chrono::duration<double, std::milli>(now - last_).count());
      last_ = now;
      arm();
    });
  }

  asio::steady_timer timer_;
  SteadyClock::time_point last_;
  double longestMs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::atoi(argv[1]) : 9899;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("drennik-stall-" + std::to_string(random()));
  fs::create_directory(folder);
  const int port = e2e::unusedPort();
  {
    std::ofstream ini(folder / "drennik.ini");
    ini << "[TCP Service]\ndebug_mode=0\nconnection_interval=3600\nfile_interval=3600\n"
           "timeout_interval=3600\n";
    for (int i = 0; i < links; ++i) {
      ini << i + 1 << "=127.10." << i / 250 << '.' << 1 + i % 250 << ':' << port << '\n';
    }
  }

  std::printf("%d links refused on port %d; open-file limit %llu\n", links, port,
              static_cast<unsigned long long>(limit.rlim_cur));
  std::printf("sweep  call (ms)  longest stall (ms)  connects refused\n");
  {
    asio::io_context io(1);
    asio_platform::AsioEventLoop loop(io);
    asio_platform::AsioSocketFactory sockets(io);
    SilentServiceControl serviceControl;
    posix::PosixClock clock;
    posix::PosixFileSystem files;
    fakes::FakeFolderWatch folderWatch;
    NoDesktop desktop;
    posix::PosixProcessInfo process((folder / "drennik").string(), {"--debug"});
    TCPClientSvc svc(
        Platform{serviceControl, sockets, loop, clock, files, folderWatch, desktop, process});
    svc.Form_Load();
    if (!svc.loaded() || svc.linkTable().size() != static_cast<std::size_t>(links)) {
      std::fprintf(stderr, "the start failed; see %s/drennik.log\n", folder.c_str());
      return 1;
    }
    svc.tmrConnectTCP().setEnabled(false);
    svc.tmrFileTimer().setEnabled(false);

    Probe probe(io);
    probe.start();
    io.run_for(std::chrono::milliseconds(200));
    std::uint64_t refused = 0;
    for (int sweep = 1; sweep <= kSweeps; ++sweep) {
      double callMs = 0;
      probe.takeLongestMs();
      asio::post(io, [&] {
        const auto begin = SteadyClock::now();
        svc.ConnectSweep();
        callMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
      });
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::seconds(3));
      std::uint64_t errors = 0;
      for (const LinkSlot& slot : svc.linkSlots()) errors += slot.stats.errors;
      std::printf("%5d  %9.1f  %18.1f  %16llu\n", sweep, callMs, probe.takeLongestMs(),
                  static_cast<unsigned long long>(errors - refused));
      refused = errors;
    }
    svc.Unload();
  }
  fs::remove_all(folder);
  return 0;
}
