// Start-up of the real program in debug mode: from the spawn of `drennik
// --debug` until the start-up event is in drennik.log, for INI files of
// growing link counts. The links are only configured: the connect interval
// is far longer than the measurement, so no link is connected. Each run ends
// the program with SIGTERM and waits for its exit, which is timed as well.
//
// The per-link cost is shown twice: the whole time divided by the links, and
// the slope between two link counts (which leaves out the fixed cost of a
// process start). A slope that stays flat while the link count grows a
// thousandfold is linear growth.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStartLine = "Service attempted to start with the following settings:";
constexpr auto kStartBound = std::chrono::seconds(30);
constexpr auto kExitBound = std::chrono::seconds(30);
constexpr int kRepetitions = 11;

double millisecondsSince(Clock::time_point begin, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Link i on a loopback address of its own: host texts must be unique, and
// nothing outside this machine is ever named.
std::string loopbackHost(int link) {
  return "127.1." + std::to_string(link / 256) + "." + std::to_string(link % 256);
}

void writeIni(const fs::path& folder, int links) {
  std::ofstream ini(folder / "drennik.ini", std::ios::trunc);
  ini << "[TCP Service]\n"
         "debug_mode=0\n"
         "connection_interval=3600\n"
         "file_interval=3600\n"
         "timeout_interval=3600\n";
  for (int link = 1; link <= links; ++link) ini << link << '=' << loopbackHost(link) << '\n';
  if (!ini) {
    std::fprintf(stderr, "cannot write the INI file\n");
    std::exit(1);
  }
}

bool logHasStartLine(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(kStartLine) != std::string::npos;
}

struct Run {
  double startMs = 0;
  double exitMs = 0;
};

// One start of the program. The log file is watched through inotify so that
// its line is seen as it is written; a read every few milliseconds covers a
// missed notification. No value when the line did not appear in time.
std::optional<Run> runOnce(const fs::path& folder) {
  const fs::path log = folder / "drennik.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  fs::remove(folder / ".drennik.lock", ignored);
  fs::remove_all(folder / "data", ignored);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 ||
      ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    std::perror("inotify");
    std::exit(1);
  }

  const auto begin = Clock::now();
  drennik::support::ChildProcess program({(folder / "drennik").string(), "--debug"});
  if (!program.started()) {
    std::fprintf(stderr, "cannot start the program\n");
    std::exit(1);
  }
  std::optional<Clock::time_point> seen;
  const auto deadline = begin + kStartBound;
  while (!seen && Clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    ::poll(&ready, 1, 5);
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    if (logHasStartLine(log)) seen = Clock::now();
  }
  ::close(watch);

  const auto stop = Clock::now();
  // Polled often: the exit time is measured by it.
  const bool ended = program.end(SIGTERM, kExitBound, std::chrono::microseconds(200));
  const auto end = Clock::now();
  if (!seen) {
    std::fprintf(stderr, "no start-up event within %lld s\n",
                 static_cast<long long>(kStartBound.count()));
    return std::nullopt;
  }
  if (!ended) std::fprintf(stderr, "the program did not end on SIGTERM; killed\n");
  return Run{millisecondsSince(begin, *seen), millisecondsSince(stop, end)};
}

}  // namespace

int main() {
  std::random_device random;
  const fs::path folder =
      fs::temp_directory_path() / ("drennik-startup-" + std::to_string(random()));
  fs::create_directory(folder);
  fs::copy_file(DRENNIK_BINARY, folder / "drennik");
  fs::permissions(folder / "drennik", fs::perms::owner_all, fs::perm_options::add);

  std::printf("drennik --debug until the start-up event in drennik.log, median of %d runs\n",
              kRepetitions);
  std::printf("%7s %10s %10s %10s %14s %16s %10s\n", "links", "start ms", "min ms", "max ms",
              "per link us", "slope us/link", "exit ms");
  const std::vector<int> counts{10, 1000, 4096, 16384, 32767};
  std::optional<std::pair<int, double>> previous;
  int status = 0;
  for (int links : counts) {
    writeIni(folder, links);
    runOnce(folder);  // warm-up: the page cache holds the binary and the INI file afterwards
    std::vector<double> starts;
    std::vector<double> exits;
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
      const auto run = runOnce(folder);
      if (!run) {
        status = 1;
        break;
      }
      starts.push_back(run->startMs);
      exits.push_back(run->exitMs);
    }
    if (starts.empty()) continue;
    const double start = median(starts);
    char slope[32] = "-";
    if (previous) {
      std::snprintf(slope, sizeof slope, "%.2f",
                    (start - previous->second) * 1e3 / (links - previous->first));
    }
    std::printf("%7d %10.2f %10.2f %10.2f %14.2f %16s %10.2f\n", links, start,
                *std::min_element(starts.begin(), starts.end()),
                *std::max_element(starts.begin(), starts.end()), start * 1e3 / links, slope,
                median(exits));
    std::fflush(stdout);
    previous = std::make_pair(links, start);
  }

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
