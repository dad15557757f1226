// The ticket filter: CPU per MB of FilterTicketInPlace in modes 0 (off), 1
// and 2, each pass preceded by a copy of the bytes into the buffer, which
// stands for the read that fills a chunk. Mode 0 is that copy alone, so the
// difference is what the filter adds.
//
// Three inputs: 200-byte printable tickets one at a time (the typical chunk
// of a paced link), 1 MiB chunks of printable bytes (a flood), and 1 MiB
// chunks where 5 % of the bytes are control or high bytes. Rounds alternate
// the order of the modes; the figures are medians.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tickets/filter_ticket.h"

namespace {

using namespace drennik;

constexpr int kRounds = 31;
constexpr std::size_t kBytesPerPass = 64U << 20;
constexpr std::size_t kTicketBytes = 200;
constexpr std::size_t kChunkBytes = 1U << 20;

volatile std::size_t sink = 0;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string printable(std::size_t size) {
  const std::string line = "0312 00:01:42 2024/03/05 14:07:09 4711 0049301234567 T ";
  std::string bytes;
  while (bytes.size() < size) bytes += line;
  bytes.resize(size);
  return bytes;
}

// Printable bytes with the given share replaced by control or high bytes.
std::string withChanges(std::size_t size, double share) {
  std::string bytes = printable(size);
  std::mt19937 random(11);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  for (char& byte : bytes) {
    if (draw(random) >= share) continue;
    const unsigned value = random() % 160;  // 0-31, then 128-255
    byte = static_cast<char>(value < 32 ? value : value + 96);
  }
  return bytes;
}

// Microseconds of CPU per MB (10^6 bytes) of copying each chunk of the source
// into the buffer and filtering it.
double passMicrosPerMB(const FilterPath& path, const std::string& source, std::size_t chunk,
                       std::int16_t mode) {
  std::vector<char> buffer(chunk);
  const std::size_t chunks = kBytesPerPass / chunk;
  std::size_t kept = 0;
  std::size_t at = 0;
  const double start = threadSeconds();
  for (std::size_t i = 0; i < chunks; ++i) {
    if (at + chunk > source.size()) at = 0;
    std::memcpy(buffer.data(), source.data() + at, chunk);
    kept += path.filter(buffer.data(), chunk, mode, true);
    at += chunk;
  }
  const double elapsed = threadSeconds() - start;
  sink = kept;
  return elapsed * 1e6 / (static_cast<double>(chunks * chunk) / 1e6);
}

void measure(const FilterPath& path, const char* name, const std::string& source,
             std::size_t chunk) {
  std::vector<double> figures[3];
  for (int round = 0; round < kRounds; ++round) {
    for (int step = 0; step < 3; ++step) {
      const int mode = (round + step) % 3;
      figures[mode].push_back(
          passMicrosPerMB(path, source, chunk, static_cast<std::int16_t>(mode)));
    }
  }
  const double off = median(figures[0]);
  const double mode1 = median(figures[1]);
  const double mode2 = median(figures[2]);
  std::printf("%-8s %-28s %8.1f %8.1f %8.1f %10.1f %10.1f\n", path.name, name, off, mode1, mode2,
              mode1 - off, mode2 - off);
}

}  // namespace

int main() {
  std::printf("CPU us per MB, copy + filter, medians of %d alternating rounds of %zu MiB\n",
              kRounds, kBytesPerPass >> 20);
  std::printf("%-8s %-28s %8s %8s %8s %10s %10s\n", "path", "input", "mode 0", "mode 1", "mode 2",
              "1 adds", "2 adds");
  // Many distinct tickets, so that the copy reads memory as the socket's would.
  const std::string clean = printable(kChunkBytes * 8);
  const std::string changed = withChanges(kChunkBytes * 8, 0.05);
  // The first path is the one the service takes.
  for (const FilterPath& path : FilterPaths()) {
    measure(path, "200-byte tickets", clean, kTicketBytes);
    measure(path, "1 MiB printable chunks", clean, kChunkBytes);
    measure(path, "1 MiB chunks, 5 % changed", changed, kChunkBytes);
  }
  return 0;
}
