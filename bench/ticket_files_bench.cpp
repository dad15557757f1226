// Ticket files: the cost of appending a ticket through the service against a
// plain loop of write(2) calls of the same records, and the cost of one
// rotation (CloseFiles with its finalisation) with 1,000 open files.
//
// Runs the real service object on a stub platform with the real file system
// in a temporary program folder. Prints its figures; every loop is bounded.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_file_system.h"
#include "service/tcp_client_svc.h"
#include "tickets/filter_ticket.h"

namespace {

using namespace drennik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecordsPerRound = 200'000;
constexpr int kAppendRounds = 5;
constexpr int kLinks = 1000;
constexpr int kRotationRounds = 3;
constexpr std::size_t kTicketBytes = 200;

// --- A stub platform: nothing but the file system is real -------------------

class StubServiceControl : public ServiceControl {
 public:
  bool install() override { return true; }
  bool remove() override { return true; }
  bool isRunning() override { return false; }
  bool startDispatching(ServiceEvents&) override { return false; }
  void writeEventLog(std::int16_t evtType, std::int32_t, const std::string& text) override {
    if (evtType == evt::kError) failures.push_back(text);
  }
  std::vector<std::string> failures;
};

class StubSocket : public ClientSocket {
 public:
  explicit StubSocket(std::int16_t index) : index_(index) {}
  std::int16_t index() const override { return index_; }
  void setRemoteHost(const std::string& host) override { host_ = host; }
  const std::string& remoteHost() const override { return host_; }
  void setRemotePort(std::int32_t port) override { port_ = port; }
  std::int32_t remotePort() const override { return port_; }
  std::string peerAddress() const override { return host_; }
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

class StubSockets : public SocketFactory {
 public:
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents&) override {
    return std::make_unique<StubSocket>(index);
  }
};

class StubTimer : public Timer {
 public:
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool enabled() const override { return enabled_; }

 private:
  bool enabled_ = false;
};

class StubLoop : public EventLoop {
 public:
  void runPendingOnce() override {}
  void quit() override {}
  std::unique_ptr<Timer> createTimer(TickHandler) override { return std::make_unique<StubTimer>(); }
};

class SettableClock : public drennik::Clock {
 public:
  LocalDateTime localNow() const override { return now; }
  LocalDateTime now{2024, 3, 5, 14, 7, 9};
};

class StubDesktop : public Desktop {
 public:
  void messageBox(const std::string&, const std::string&, int) override {}
  void setTaskVisible(bool) override {}
  void showInteractiveWindow(const std::string&, const std::string&, CloseHandler) override {}
  void processWindowEvents() override {}
  void showEntry(const std::string&) override {}
  void watchForegroundEnd(CloseHandler) override {}
};

class StubProcess : public ProcessInfo {
 public:
  explicit StubProcess(std::string folder) : folder_(std::move(folder)) {}
  std::string programFolder() const override { return folder_; }
  std::string exeName() const override { return "drennik"; }
  std::string commandLine() const override { return "--debug"; }
  char pathSeparator() const override { return '/'; }
  bool claimSingleInstance() override { return true; }

 private:
  std::string folder_;
};

struct Bench {
  explicit Bench(const fs::path& folder) : process(folder.string()) {}
  Platform view() {
    return Platform{serviceControl, sockets, loop, clock, files, desktop, process};
  }

  StubServiceControl serviceControl;
  StubSockets sockets;
  StubLoop loop;
  SettableClock clock;
  posix::PosixFileSystem files;
  StubDesktop desktop;
  StubProcess process;
};

// --- Helpers ---------------------------------------------------------------

fs::path makeTempFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = fs::temp_directory_path() / ("drennik-bench-" + std::to_string(random()));
    if (fs::create_directory(path)) return path;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

void writeIni(const fs::path& folder, int links) {
  std::ofstream ini(folder / "drennik.ini", std::ios::binary);
  ini << "[TCP Service]\n";
  for (int i = 1; i <= links; ++i) {
    ini << i << "=10." << (i / 65536) % 256 << "." << (i / 256) % 256 << "." << i % 256 << "\n";
  }
}

void requireNoFailure(const Bench& bench, const char* where) {
  if (!bench.serviceControl.failures.empty()) {
    throw std::runtime_error(std::string(where) + ": " + bench.serviceControl.failures.front());
  }
}

// A printable 200-byte ticket of the kind a PBX sends.
ByteString sampleTicket() {
  ByteString ticket;
  const std::string line = "0312 00:01:42 2024/03/05 14:07:09 4711 0049301234567 T ";
  while (ticket.size() < kTicketBytes) ticket += line;
  ticket.resize(kTicketBytes);
  return ticket;
}

volatile std::size_t filterSink = 0;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Records per second of a plain loop of write(2) calls, each one record.
double plainWriteRate(const fs::path& path, const ByteString& record) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const auto start = Clock::now();
  for (int i = 0; i < kRecordsPerRound; ++i) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      ::close(fd);
      throw std::runtime_error("write failed on " + path.string());
    }
  }
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return kRecordsPerRound / elapsed;
}

// Records per second appended through the service to link 1's file.
double serviceAppendRate(TCPClientSvc& svc, Bench& bench, const ByteString& ticket, int round) {
  bench.clock.now.second = round;  // a fresh working file per round
  svc.CreateOutputFile(1);
  requireNoFailure(bench, "CreateOutputFile");
  const auto start = Clock::now();
  for (int i = 0; i < kRecordsPerRound; ++i) svc.appendTicket(1, ticket);
  const double elapsed = seconds(Clock::now() - start);
  svc.CloseFiles();
  requireNoFailure(bench, "CloseFiles");
  return kRecordsPerRound / elapsed;
}

// Seconds of one CloseFiles with every link's file open and one record in each.
double rotationSeconds(TCPClientSvc& svc, Bench& bench, const ByteString& ticket, int round) {
  bench.clock.now.minute = round;
  for (std::int16_t link = 1; link <= kLinks; ++link) {
    svc.CreateOutputFile(link);
    svc.appendTicket(link, ticket);
  }
  requireNoFailure(bench, "opening the files");
  const auto start = Clock::now();
  svc.CloseFiles();
  const double elapsed = seconds(Clock::now() - start);
  requireNoFailure(bench, "CloseFiles");
  return elapsed;
}

void removeFinalFiles(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(data)) fs::remove(entry.path());
}

int run() {
  const fs::path folder = makeTempFolder();
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{folder};

  writeIni(folder, kLinks);
  Bench bench(folder);
  TCPClientSvc svc(bench.view());
  svc.Form_Load();  // "--debug": runs the start sequence in the foreground
  requireNoFailure(bench, "start");
  if (svc.linkTable().size() != static_cast<std::size_t>(kLinks)) {
    throw std::runtime_error("the start sequence did not configure the links");
  }
  const fs::path data = folder / "data";

  const ByteString ticket = sampleTicket();
  const ByteString record = FilterTicket(ticket, 1, true) + "\r\n";

  std::vector<double> serviceRates;
  std::vector<double> plainRates;
  for (int round = 0; round < kAppendRounds; ++round) {
    // Alternating order, so neither side always runs on a warm page cache.
    if (round % 2 == 0) {
      plainRates.push_back(plainWriteRate(folder / "plain.bin", record));
      serviceRates.push_back(serviceAppendRate(svc, bench, ticket, round));
    } else {
      serviceRates.push_back(serviceAppendRate(svc, bench, ticket, round));
      plainRates.push_back(plainWriteRate(folder / "plain.bin", record));
    }
    removeFinalFiles(data);
  }

  std::vector<double> filterNs;
  for (int round = 0; round < kAppendRounds; ++round) {
    std::size_t kept = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kRecordsPerRound; ++i) kept += FilterTicket(ticket, 1, true).size();
    filterNs.push_back(seconds(Clock::now() - start) * 1e9 / kRecordsPerRound);
    filterSink = kept;  // keeps the loop from being optimised away
  }

  std::vector<double> rotations;
  for (int round = 0; round < kRotationRounds; ++round) {
    rotations.push_back(rotationSeconds(svc, bench, ticket, round));
    removeFinalFiles(data);
  }

  const double service = median(serviceRates);
  const double plain = median(plainRates);
  const double rotation = median(rotations);
  std::printf("ticket files (%zu-byte tickets, %d records a round, median of %d rounds)\n",
              kTicketBytes, kRecordsPerRound, kAppendRounds);
  std::printf("  appendTicket:            %10.0f records/s\n", service);
  std::printf("  plain write(2) loop:     %10.0f records/s\n", plain);
  std::printf("  ratio service/plain:     %10.2f\n", service / plain);
  std::printf("  FilterTicket mode 1:     %10.0f ns/ticket\n", median(filterNs));
  std::printf("rotation with %d open files (median of %d rounds)\n", kLinks, kRotationRounds);
  std::printf("  CloseFiles + RenameFiles: %9.1f ms (%.1f us a file)\n", rotation * 1e3,
              rotation * 1e6 / kLinks);
  svc.Unload();
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ticket_files_bench: %s\n", failure.what());
    return 1;
  }
}
