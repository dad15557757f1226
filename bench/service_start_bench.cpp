// The start sequence with many links: INI load, settings, one socket element
// and link-table entry per link, commands, the per-link slots. Runs it for
// growing link counts and prints the time per start and per link, so that a
// step that grows faster than the link count shows as a rising per-link time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"

namespace {

using namespace drennik;

double startSeconds(int links) {
  fakes::FakePlatform fake;
  std::string ini = "[TCP Service]\n";
  for (int index = 1; index <= links; ++index) {
    ini += std::to_string(index) + "=127.1." + std::to_string(index / 256) + '.' +
           std::to_string(index % 256) + ":1201\n";
  }
  fake.writeIni(ini);
  fake.serviceControl.dispatchResult = true;
  TCPClientSvc svc(fake.view());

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
  std::printf("%8s %12s %14s\n", "links", "start (ms)", "per link (us)");
  for (int links : {1024, 4096, 16384, 32767}) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) best = std::min(best, startSeconds(links));
    std::printf("%8d %12.2f %14.3f\n", links, best * 1e3, best * 1e6 / links);
  }
  return 0;
}
