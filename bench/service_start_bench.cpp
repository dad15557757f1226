// The start sequence with many links: INI load, settings, one socket element
// and link-table entry per link, commands, the per-link slots. Runs it for
// growing link counts and prints the time per start and per link, so that a
// step that grows faster than the link count shows as a rising per-link time.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_file_system.h"
#include "service/tcp_client_svc.h"

namespace {

using namespace drennik;

class QuietServiceControl : public ServiceControl {
 public:
  bool install() override { return true; }
  bool remove() override { return true; }
  bool isRunning() override { return false; }
  bool startDispatching(ServiceEvents&) override { return true; }
  void writeEventLog(std::int16_t, std::int32_t, const std::string&) override {}
};

class IdleSocket : public ClientSocket {
 public:
  explicit IdleSocket(std::int16_t index) : index_(index) {}
  std::int16_t index() const override { return index_; }
  void setRemoteHost(const std::string& host) override { host_ = host; }
  const std::string& remoteHost() const override { return host_; }
  void setRemotePort(std::int32_t port) override { port_ = port; }
  std::int32_t remotePort() const override { return port_; }
  std::string peerAddress() const override { return {}; }
  int state() const override { return socket_state::kClosed; }
  void connect() override {}
  void close() override {}
  void send(const ByteString&) override {}
  ByteString getData() override { return {}; }

 private:
  std::int16_t index_;
  std::string host_;
  std::int32_t port_ = 0;
};

class IdleSockets : public SocketFactory {
 public:
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents&) override {
    return std::make_unique<IdleSocket>(index);
  }
};

class IdleTimer : public Timer {
 public:
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool enabled() const override { return enabled_; }

 private:
  bool enabled_ = false;
};

class IdleLoop : public EventLoop {
 public:
  void runPendingOnce() override {}
  void quit() override {}
  std::unique_ptr<Timer> createTimer(TickHandler) override {
    return std::make_unique<IdleTimer>();
  }
};

class FixedClock : public Clock {
 public:
  LocalDateTime localNow() const override { return {2024, 3, 5, 14, 7, 9}; }
};

class NoDesktop : public Desktop {
 public:
  void messageBox(const std::string&, const std::string&, int) override {}
  void setTaskVisible(bool) override {}
  void showInteractiveWindow(const std::string&, const std::string&, CloseHandler) override {}
  void processWindowEvents() override {}
  void showEntry(const std::string&) override {}
  void watchForegroundEnd(CloseHandler) override {}
};

class BenchProcess : public ProcessInfo {
 public:
  explicit BenchProcess(std::string folder) : folder_(std::move(folder)) {}
  std::string programFolder() const override { return folder_; }
  std::string exeName() const override { return "drennik"; }
  std::string commandLine() const override { return {}; }
  char pathSeparator() const override { return '/'; }
  bool claimSingleInstance() override { return true; }

 private:
  std::string folder_;
};

double startSeconds(const std::filesystem::path& folder, int links) {
  {
    std::ofstream ini(folder / "drennik.ini", std::ios::trunc);
    ini << "[TCP Service]\n";
    for (int index = 1; index <= links; ++index) {
      ini << index << "=127.1." << index / 256 << '.' << index % 256 << ":1201\n";
    }
  }
  QuietServiceControl serviceControl;
  IdleSockets sockets;
  IdleLoop loop;
  FixedClock clock;
  posix::PosixFileSystem files;
  NoDesktop desktop;
  BenchProcess process(folder.string());
  TCPClientSvc svc(Platform{serviceControl, sockets, loop, clock, files, desktop, process});

  svc.Form_Load();  // service mode: sets the data folder, then waits for the start event

  const auto begin = std::chrono::steady_clock::now();
  bool success = false;
  svc.oSVC_Start(success);
  const auto end = std::chrono::steady_clock::now();
  if (!success || svc.linkTable().size() != static_cast<std::size_t>(links)) {
    std::fprintf(stderr, "start with %d links failed\n", links);
    std::exit(1);
  }
  return std::chrono::duration<double>(end - begin).count();
}

}  // namespace

int main() {
  std::random_device random;
  const auto folder =
      std::filesystem::temp_directory_path() / ("drennik-bench-" + std::to_string(random()));
  std::filesystem::create_directory(folder);

  std::printf("%8s %12s %14s\n", "links", "start (ms)", "per link (us)");
  for (int links : {1024, 4096, 16384, 32767}) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) best = std::min(best, startSeconds(folder, links));
    std::printf("%8d %12.2f %14.3f\n", links, best * 1e3, best * 1e6 / links);
  }

  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
