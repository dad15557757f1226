// The replies of --status and --metrics with many links: the time a client
// waits for the whole reply of a running `drennik --debug` (the command
// itself, spawned and run to its end), and the time the running instance
// spends building each text on its event thread (in process, on the fake
// platform). The links are configured on loopback addresses of their own
// and never connected, so every link has a line and a sample.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/started_service.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string iniText(int links) {
  std::string ini =
      "[TCP Service]\nconnection_interval=3600\nfile_interval=3600\ntimeout_interval=3600\n";
  for (int link = 1; link <= links; ++link) {
    ini += std::to_string(link) + "=127.1." + std::to_string(link / 256) + "." +
           std::to_string(link % 256) + "\n";
  }
  return ini;
}

drennik::support::ChildProcess spawn(const fs::path& folder, const char* argument,
                                     const fs::path& out) {
  const std::string program = (folder / "drennik").string();
  drennik::support::ChildOptions options;
  options.out = drennik::support::ChildStream::file(out.string());
  drennik::support::ChildProcess child({program, argument}, options);
  if (!child.started()) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  return child;
}

// The whole command, from its spawn to its exit with the reply written.
double commandMs(const fs::path& folder, const char* argument, std::uintmax_t& bytes) {
  const fs::path out = folder / "reply";
  const auto begin = Clock::now();
  const int status = spawn(folder, argument, out).wait();
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argument, status);
    std::exit(1);
  }
  bytes = fs::file_size(out);
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

double buildMs(drennik::TCPClientSvc& svc, const char* request) {
  const auto begin = Clock::now();
  const std::string reply = svc.controlReply(request);
  const auto end = Clock::now();
  if (reply.empty()) std::exit(1);
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

// The snapshot the event thread takes once a second (and the texts above
// are rendered from).
double snapshotMs(drennik::TCPClientSvc& svc) {
  const auto begin = Clock::now();
  const std::string summary = svc.publishStatus();
  const auto end = Clock::now();
  if (summary.empty()) std::exit(1);
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

}  // namespace

int main() {
  std::random_device random;
  const fs::path folder =
      fs::temp_directory_path() / ("drennik-status-" + std::to_string(random()));
  fs::create_directory(folder);
  fs::copy_file(DRENNIK_BINARY, folder / "drennik");

  std::printf("median of %d runs\n", kRepetitions);
  std::printf("%7s %9s %12s %12s %11s\n", "links", "request", "command ms", "reply bytes",
              "build ms");
  int status = 0;
  for (int links : {1000, 32767}) {
    std::ofstream(folder / "drennik.ini", std::ios::trunc) << iniText(links);
    drennik::support::ChildProcess instance = spawn(folder, "--debug", folder / "instance.out");
    // Ready once --status answers.
    std::uintmax_t bytes = 0;
    for (int tries = 0; tries < 300; ++tries) {
      const int probeStatus = spawn(folder, "--status", folder / "probe").wait();
      if (WIFEXITED(probeStatus) && WEXITSTATUS(probeStatus) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    drennik::fakes::StartedService inProcess(iniText(links));
    std::vector<double> snapshots;
    for (int run = 0; run < kRepetitions; ++run) snapshots.push_back(snapshotMs(*inProcess.svc));
    std::printf("%7d %9s %12s %12s %11.1f\n", links, "snapshot", "", "", median(snapshots));
    for (const char* request : {"status", "metrics"}) {
      const std::string argument = std::string("--") + request;
      std::vector<double> commands;
      std::vector<double> builds;
      for (int run = 0; run < kRepetitions; ++run) {
        commands.push_back(commandMs(folder, argument.c_str(), bytes));
        builds.push_back(buildMs(*inProcess.svc, request));
      }
      const double command = median(commands);
      std::printf("%7d %9s %12.1f %12ju %11.1f\n", links, argument.c_str(), command, bytes,
                  median(builds));
      if (command > 1000) status = 1;
    }
    instance.signal(SIGTERM);
    instance.wait();
  }
  fs::remove_all(folder);
  if (status != 0) std::printf("a reply took longer than a second\n");
  return status;
}
