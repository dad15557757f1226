// Ticket files: the cost of appending a ticket through the service against a
// plain loop of write(2) calls of the same records, and the cost of one
// rotation (CloseFiles with its finalisation) with 1,000 open files, and the
// rotation's tick alone (what the event thread does in it) at 9,950.
//
// Runs the real service object on the fake platform, whose file system is the
// real one, in a temporary program folder. Prints its figures; every loop is bounded.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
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
constexpr int kTickLinks = 9950;
constexpr std::size_t kTicketBytes = 200;

// --- Helpers ---------------------------------------------------------------

std::string iniWithLinks(int links) {
  std::string ini = "[TCP Service]\n";
  for (int i = 1; i <= links; ++i) {
    ini += std::to_string(i) + "=10." + std::to_string((i / 65536) % 256) + "." +
           std::to_string((i / 256) % 256) + "." + std::to_string(i % 256) + "\n";
  }
  return ini;
}

void requireNoFailure(const fakes::FakePlatform& bench, const char* where) {
  for (const auto& entry : bench.serviceControl.entries) {
    if (entry.type == evt::kError) throw std::runtime_error(std::string(where) + ": " + entry.text);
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
double serviceAppendRate(TCPClientSvc& svc, fakes::FakePlatform& bench, const ByteString& ticket,
                         int round) {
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

// Seconds of one CloseFiles with every link's file open and one record in
// each, its finalisation's slices run to the end.
double rotationSeconds(TCPClientSvc& svc, fakes::FakePlatform& bench, const ByteString& ticket,
                       int round) {
  bench.clock.now.minute = round;
  for (std::int16_t link = 1; link <= kLinks; ++link) {
    svc.CreateOutputFile(link);
    svc.appendTicket(link, ticket);
  }
  requireNoFailure(bench, "opening the files");
  const auto start = Clock::now();
  svc.CloseFiles();
  bench.loop.runPosted();
  const double elapsed = seconds(Clock::now() - start);
  requireNoFailure(bench, "CloseFiles");
  if (svc.finalising()) throw std::runtime_error("the rotation's pass did not end");
  return elapsed;
}

void removeFinalFiles(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(data)) fs::remove(entry.path());
}

// Milliseconds of the rotation's tick itself with every one of `links` files
// open: CloseFiles with the workers' part held back, as the event thread
// sees it. The closes and the pass then run to their end, untimed.
std::vector<double> rotationTickMilliseconds(int links, int rounds, const ByteString& ticket) {
  fakes::FakePlatform bench;
  bench.writeIni(iniWithLinks(links));
  bench.process.arguments = "--debug";
  TCPClientSvc svc(bench.view());
  svc.Form_Load();
  requireNoFailure(bench, "start");
  std::vector<double> ticks;
  for (int round = 0; round < rounds; ++round) {
    bench.clock.now.minute = round;
    for (std::int16_t link = 1; link <= links; ++link) {
      svc.CreateOutputFile(link);
      svc.appendTicket(link, ticket);
    }
    requireNoFailure(bench, "opening the files");
    bench.fileSyncs.deferred = true;
    const auto start = Clock::now();
    svc.CloseFiles();
    ticks.push_back(seconds(Clock::now() - start) * 1e3);
    bench.fileSyncs.deferred = false;
    svc.RenameFiles();
    requireNoFailure(bench, "CloseFiles");
    removeFinalFiles(bench.folder.path() / "data");
  }
  svc.Unload();
  return ticks;
}

int run() {
  fakes::FakePlatform bench;
  bench.writeIni(iniWithLinks(kLinks));
  bench.process.arguments = "--debug";
  const fs::path folder = bench.folder.path();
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

  const std::vector<double> ticks = rotationTickMilliseconds(kTickLinks, kRotationRounds, ticket);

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
  std::printf("the rotation's tick with %d open files (median of %d rounds)\n", kTickLinks,
              kRotationRounds);
  std::printf("  CloseFiles, syncs held, unsliced: %.1f ms\n", median(ticks));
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
