// The collector stopped with SIGTERM while tickets flow on two links, started
// again, N times over; then every byte the simulator sent is compared with
// the final files, and each stop's duration is shown.
//
//   lane 1..L   pbxsim (two PBXs, tickets at --rate each) ◀── drennik --debug
//                                                              │ SIGTERM --traffic s after
//                                                              ▼ both links are up, then again
//               final files
//
// A collector connects first 30 s after its start, so one stop takes about
// 35 s; the lanes run side by side, each with its own program folder and
// simulator, to reach N stops sooner. With --end-of-stream close the PBXs
// stop and close when the collector's shutdown half-closes their links;
// with keep-sending they go on until the collector's reset.
//
// What is checked, per link: the final files less the CR LF after each
// record are, connection after connection, a prefix of the ticket bytes the
// simulator sent on that connection. What is missing is the rest of each
// connection: what the PBX sent that the stop did not store.
//
//   stop_drain_bench [--stops N] [--lanes L] [--rate R] [--traffic S]
//                    [--end-of-stream close|keep-sending] [--collector PATH]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "e2e/e2e_support.h"

namespace {

using namespace drennik;
using namespace drennik::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned kLinks = 2;

struct Options {
  int stops = 20;
  int lanes = 4;
  int rate = 1000;  // tickets a second per link
  double traffic = 3.0;
  std::string endOfStream = "close";
  std::string collector = DRENNIK_BINARY;  // another build, to compare with
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--stops") {
      options.stops = std::atoi(value.c_str());
    } else if (name == "--lanes") {
      options.lanes = std::atoi(value.c_str());
    } else if (name == "--rate") {
      options.rate = std::atoi(value.c_str());
    } else if (name == "--traffic") {
      options.traffic = std::atof(value.c_str());
    } else if (name == "--end-of-stream") {
      options.endOfStream = value;
    } else if (name == "--collector") {
      options.collector = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return options;
}

// The ticket bytes each connection of one PBX sent, in order.
std::vector<std::string> sentByConnection(const std::string& sent, const std::string& events) {
  std::vector<std::string> connections;
  const std::string marker = "closed after sending bytes ";
  for (auto at = events.find(marker); at != std::string::npos; at = events.find(marker, at + 1)) {
    std::size_t from = 0, to = 0;
    std::sscanf(events.c_str() + at + marker.size(), "%zu to %zu", &from, &to);
    connections.push_back(ticketBytes(sent.substr(from, to - from)));
  }
  return connections;
}

// The final files of one link, in name (and so time) order.
std::string storedOfLink(const fs::path& data, unsigned link) {
  std::string all;
  for (const std::string& name : e2e::filesIn(data, ".dat")) {
    if (name.starts_with(std::to_string(link) + "_")) all += e2e::readFile(data / name);
  }
  return removeAll(all, "\r\n");
}

struct Result {
  std::size_t connections = 0;
  std::size_t sent = 0;
  std::size_t stored = 0;
  std::size_t missing = 0;
  std::size_t largestMissing = 0;  // of one connection
  std::size_t lossyConnections = 0;
  std::vector<double> stopSeconds;
  std::string violation;
};

// Walks the stored stream connection by connection; each connection's part
// ends where the first ticket of a later connection begins.
void compare(const std::string& stored, const std::vector<std::string>& connections,
             Result& result) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < connections.size(); ++c) {
    const std::string& sent = connections[c];
    result.sent += sent.size();
    std::size_t end = stored.size();
    for (std::size_t next = c + 1; next < connections.size(); ++next) {
      if (connections[next].size() < 15) continue;
      const auto found = stored.find(connections[next].substr(0, 15), at);  // "pbx1 000000123 "
      if (found != std::string::npos) {
        end = found;
        break;
      }
    }
    const std::size_t length = end - at;
    if (length > sent.size() || stored.compare(at, length, sent, 0, length) != 0) {
      result.violation = "connection " + std::to_string(c + 1) + ": the stored bytes are not " +
                         "the first bytes it sent";
      return;
    }
    const std::size_t missing = sent.size() - length;
    result.missing += missing;
    result.largestMissing = std::max(result.largestMissing, missing);
    result.lossyConnections += missing > 0;
    result.stored += length;
    at = end;
  }
  if (at != stored.size()) result.violation = "bytes stored that no connection sent";
}

// Made before any lane runs: a child spawned while another thread copies the
// collector into its folder would inherit the copy's open descriptor.
struct Lane {
  Lane(const Options& options, int stops, unsigned offset)
      : stops(stops),
        folder(options.collector),
        sim({"--count", std::to_string(kLinks), "--rate", std::to_string(options.rate),
             "--keepalive-period", "1", "--spread-addresses", "--address-offset",
             std::to_string(offset), "--end-of-stream", options.endOfStream},
            kLinks, stops * 60 + 120) {
    // No two links may name the same host: each PBX has a loopback address
    // of its own.
    std::string ini =
        "[TCP Service]\nconnection_interval=30\nfile_interval=600\n"
        "timeout_interval=600\n";
    for (unsigned pbx = 1; pbx <= kLinks; ++pbx) {
      ini +=
          std::to_string(pbx) + "=" + sim.address(pbx) + ":" + std::to_string(sim.port(pbx)) + "\n";
    }
    folder.writeIni(ini);
  }
  int stops;
  e2e::ProgramFolder folder;
  e2e::Simulator sim;
};

Result runLane(const Options& options, int lane, Lane& setup) {
  Result result;
  e2e::ProgramFolder& folder = setup.folder;
  for (int run = 0; run < setup.stops; ++run) {
    e2e::Process collector = folder.start({"--debug"}, "", "run");
    const auto up = static_cast<std::size_t>(kLinks) * static_cast<std::size_t>(run + 1);
    if (!collector.started() ||
        !e2e::waitFor([&] { return e2e::countOf(folder.log(), "Connection established") >= up; },
                      60s)) {
      result.violation = "the links did not come up; the log ends:\n" +
                         folder.log().substr(folder.log().size() -
                                             std::min<std::size_t>(folder.log().size(), 2000));
      return result;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.traffic));
    const auto signalled = std::chrono::steady_clock::now();
    collector.signal(SIGTERM);
    if (!collector.ended(30s)) {
      result.violation = "the collector did not end";
      return result;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    result.stopSeconds.push_back(took);
    std::fprintf(stderr, "lane %d: stop %d took %.2f s\n", lane + 1, run + 1, took);
  }
  // Every connection recorded as closed before the record is read: the
  // PBXs that send on learn of the reset at their next write.
  for (unsigned pbx = 1; pbx <= kLinks; ++pbx) {
    e2e::waitFor([&] {
      return e2e::countOf(setup.sim.events(pbx), "closed after sending bytes ") >=
             static_cast<std::size_t>(setup.stops);
    });
  }
  setup.sim.stop();
  for (unsigned pbx = 1; pbx <= kLinks; ++pbx) {
    const auto connections = sentByConnection(setup.sim.sent(pbx), setup.sim.events(pbx));
    Result link;
    compare(storedOfLink(folder.dataFolder(), pbx), connections, link);
    result.connections += connections.size();
    result.sent += link.sent;
    result.stored += link.stored;
    result.missing += link.missing;
    result.largestMissing = std::max(result.largestMissing, link.largestMissing);
    result.lossyConnections += link.lossyConnections;
    if (!link.violation.empty())
      result.violation = "link " + std::to_string(pbx) + ", " + link.violation;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::vector<std::unique_ptr<Lane>> setups;
  for (int lane = 0; lane < options.lanes; ++lane) {
    const int stops = options.stops / options.lanes + (lane < options.stops % options.lanes);
    setups.push_back(std::make_unique<Lane>(options, stops, static_cast<unsigned>(lane) * kLinks));
  }
  std::vector<Result> results(setups.size());
  std::vector<std::thread> lanes;
  for (std::size_t lane = 0; lane < setups.size(); ++lane) {
    lanes.emplace_back(
        [&, lane] { results[lane] = runLane(options, static_cast<int>(lane), *setups[lane]); });
  }
  for (auto& lane : lanes) lane.join();

  Result all;
  bool ok = true;
  for (const Result& r : results) {
    ok = ok && r.violation.empty();
    if (!r.violation.empty()) std::printf("FAILED: %s\n", r.violation.c_str());
    all.connections += r.connections;
    all.sent += r.sent;
    all.stored += r.stored;
    all.missing += r.missing;
    all.largestMissing = std::max(all.largestMissing, r.largestMissing);
    all.lossyConnections += r.lossyConnections;
    all.stopSeconds.insert(all.stopSeconds.end(), r.stopSeconds.begin(), r.stopSeconds.end());
  }
  std::sort(all.stopSeconds.begin(), all.stopSeconds.end());
  const std::size_t stops = all.stopSeconds.size();
  std::printf(
      "%zu stops at %d tickets/s on each of %u links, PBXs that %s at the end of stream: %zu "
      "connections, %zu ticket bytes sent, %zu stored, %zu missing (%.1f a stop, largest %zu "
      "on one connection, %zu connections lossy); stop took %.2f s median, %.2f s at most; %s\n",
      stops, options.rate, kLinks, options.endOfStream == "close" ? "close" : "send on",
      all.connections, all.sent, all.stored, all.missing,
      stops ? static_cast<double>(all.missing) / static_cast<double>(stops) : 0.0,
      all.largestMissing, all.lossyConnections, stops ? all.stopSeconds[stops / 2] : 0.0,
      stops ? all.stopSeconds.back() : 0.0,
      ok ? "every stored byte in order, none twice" : "FAILED");
  return ok ? 0 : 1;
}
