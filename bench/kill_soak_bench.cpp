// The collector killed with SIGKILL at random moments while tickets flow and
// files rotate, restarted each time, N times over; then every byte the
// simulator sent is compared with the final files.
//
//   lane 1..L   pbxsim (one PBX, tickets at --rate) ◀── drennik --debug
//                                                        │ SIGKILL after a random
//                                                        ▼ 25..75 s, then again
//               final files ◀── one last start finalises the leftovers
//
// A collector connects first 30 s after its start, so one kill takes about
// 50 s; the lanes run side by side, each with its own program folder and
// simulator, to reach N kills sooner.
//
// What is checked, per lane: the final files less the CR LF after each
// record are, connection after connection, a prefix of the ticket bytes the
// simulator sent on that connection. So no byte is stored twice or changed,
// and what is missing is, for each connection, the bytes after the last one
// stored: what the kernel had accepted but the collector had not yet read
// and written when it was killed (and what the simulator wrote before it
// saw the connection reset). The receive queue of the collector's socket,
// read from /proc/net/tcp just before each kill, shows the kernel's part.
//
//   kill_soak_bench [--kills N] [--lanes L] [--rate R] [--seed S]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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

struct Options {
  int kills = 100;
  int lanes = 4;
  int rate = 200;  // tickets a second
  unsigned seed = 1;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--kills") {
      options.kills = value;
    } else if (name == "--lanes") {
      options.lanes = value;
    } else if (name == "--rate") {
      options.rate = value;
    } else if (name == "--seed") {
      options.seed = static_cast<unsigned>(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return options;
}

// The receive queue of the established socket whose remote port is `port`
// (the collector's end of the link), from /proc/net/tcp; 0 when none.
std::size_t receiveQueueTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || remote.substr(remote.find(':') + 1) != wanted) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// The byte ranges of the simulator's record that each connection sent, in
// the order of the connections.
std::vector<std::pair<std::size_t, std::size_t>> connectionRanges(const std::string& events) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const std::string marker = "closed after sending bytes ";
  for (auto at = events.find(marker); at != std::string::npos; at = events.find(marker, at + 1)) {
    std::size_t from = 0, to = 0;
    std::sscanf(events.c_str() + at + marker.size(), "%zu to %zu", &from, &to);
    ranges.emplace_back(from, to);
  }
  return ranges;
}

struct Kill {
  double after = 0;  // seconds after the start
  std::size_t receiveQueue = 0;
};

struct LaneResult {
  std::vector<Kill> kills;
  std::size_t connections = 0;
  std::size_t sent = 0;     // ticket bytes the simulator sent
  std::size_t stored = 0;   // ticket bytes in the final files
  std::size_t missing = 0;  // sent less stored
  std::size_t largestMissing = 0;
  std::size_t finalFiles = 0;
  std::size_t leftWorking = 0;
  std::size_t tornRecords = 0;
  std::size_t failures = 0;  // entries with "Procedure: "
  std::string violation;     // empty when the files are as they must be
};

std::string withoutCrLf(const std::string& text) { return removeAll(text, "\r\n"); }

// Walks the stored stream connection by connection; each connection's part
// ends where the first ticket of a later connection begins.
void compare(const std::string& stored, const std::vector<std::string>& sentByConnection,
             LaneResult& result) {
  std::size_t at = 0;
  for (std::size_t c = 0; c < sentByConnection.size(); ++c) {
    const std::string& sent = sentByConnection[c];
    result.sent += sent.size();
    std::size_t end = stored.size();
    for (std::size_t next = c + 1; next < sentByConnection.size(); ++next) {
      const std::string& later = sentByConnection[next];
      if (later.size() < 15) continue;
      const auto found = stored.find(later.substr(0, 15), at);  // "pbx1 000000123 "
      if (found != std::string::npos) {
        end = found;
        break;
      }
    }
    const std::size_t length = end - at;
    if (length > sent.size() || stored.compare(at, length, sent, 0, length) != 0) {
      result.violation = "connection " + std::to_string(c + 1) + ": the " + std::to_string(length) +
                         " bytes stored from byte " + std::to_string(at) +
                         " are not the first bytes it sent";
      return;
    }
    result.missing += sent.size() - length;
    result.largestMissing = std::max(result.largestMissing, sent.size() - length);
    at = end;
  }
  result.stored = at;
  if (at != stored.size()) result.violation = "bytes stored that no connection sent";
}

// A program folder and its simulator. All of them are made before any lane
// runs: a child spawned while another thread copies the collector into its
// folder inherits the copy's open descriptor, and the copy can then never
// be run (ETXTBSY) while that child lives.
struct Lane {
  Lane(const Options& options, int kills)
      : kills(kills),
        sim({"--rate", std::to_string(options.rate), "--keepalive-period", "5"}, 1,
            kills * 90 + 120) {
    folder.writeIni(e2e::iniText(e2e::kFloorIntervals, {sim.port()}));
  }
  int kills;
  e2e::ProgramFolder folder;
  e2e::Simulator sim;
};

LaneResult runLane(const Options& options, int lane, Lane& setup) {
  LaneResult result;
  std::mt19937 random(options.seed * 1000 + static_cast<unsigned>(lane));
  std::uniform_real_distribution<double> moment(25.0, 75.0);
  e2e::ProgramFolder& folder = setup.folder;
  e2e::Simulator& sim = setup.sim;
  for (int run = 0; run < setup.kills; ++run) {
    Kill kill;
    kill.after = moment(random);
    e2e::Process collector = folder.start({"--debug"}, "", "run");
    if (!collector.started()) {
      result.violation = "the collector did not start";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kill.after));
    kill.receiveQueue = receiveQueueTo(sim.port());
    collector.kill();
    result.kills.push_back(kill);
    std::fprintf(stderr, "lane %d: kill %d after %.1f s, %zu bytes in the receive queue\n",
                 lane + 1, run + 1, kill.after, kill.receiveQueue);
  }
  // One last start finalises what the last kill left; no link connects
  // before the SIGTERM.
  e2e::Process last = folder.start({"--debug"}, "", "last");
  e2e::waitFor([&] { return folder.dataFiles(".vrk").empty(); });
  last.signal(SIGTERM);
  last.ended();
  std::this_thread::sleep_for(1s);  // the simulator notices the last reset
  sim.stop();

  const std::string sent = sim.sent();
  std::vector<std::string> sentByConnection;
  for (const auto& [from, to] : connectionRanges(sim.events())) {
    sentByConnection.push_back(ticketBytes(sent.substr(from, to - from)));
  }
  result.connections = sentByConnection.size();
  result.finalFiles = folder.dataFiles(".dat").size();
  result.leftWorking = folder.dataFiles(".vrk").size();
  const std::string log = folder.log();
  result.tornRecords = e2e::countOf(log, "ends in an incomplete record");
  result.failures = e2e::countOf(log, "Procedure: ");
  compare(withoutCrLf(folder.joinedDataFiles(".dat")), sentByConnection, result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::vector<LaneResult> results(static_cast<std::size_t>(options.lanes));
  std::vector<std::thread> lanes;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Lane>> setups;
  for (int lane = 0; lane < options.lanes; ++lane) {
    const int kills = options.kills / options.lanes + (lane < options.kills % options.lanes);
    setups.push_back(std::make_unique<Lane>(options, kills));
  }
  for (int lane = 0; lane < options.lanes; ++lane) {
    lanes.emplace_back([&, lane] {
      results[static_cast<std::size_t>(lane)] =
          runLane(options, lane, *setups[static_cast<std::size_t>(lane)]);
    });
  }
  for (auto& lane : lanes) lane.join();
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;

  LaneResult all;
  std::vector<std::size_t> queues;
  bool ok = true;
  for (std::size_t lane = 0; lane < results.size(); ++lane) {
    const LaneResult& r = results[lane];
    std::printf(
        "lane %zu: %zu kills, %zu connections, %zu ticket bytes sent, %zu stored, %zu missing "
        "(largest %zu), %zu final files, %zu working files left, %zu torn records completed, "
        "%zu failure entries%s%s\n",
        lane + 1, r.kills.size(), r.connections, r.sent, r.stored, r.missing, r.largestMissing,
        r.finalFiles, r.leftWorking, r.tornRecords, r.failures, r.violation.empty() ? "" : ": ",
        r.violation.c_str());
    ok = ok && r.violation.empty() && r.leftWorking == 0;
    for (const Kill& kill : r.kills) queues.push_back(kill.receiveQueue);
    all.sent += r.sent;
    all.stored += r.stored;
    all.missing += r.missing;
    all.largestMissing = std::max(all.largestMissing, r.largestMissing);
    all.connections += r.connections;
    all.tornRecords += r.tornRecords;
  }
  std::sort(queues.begin(), queues.end());
  std::size_t queued = 0;
  for (const std::size_t q : queues) queued += q;
  std::printf(
      "%zu kills in %.1f min at %d tickets/s: %zu connections, %zu ticket bytes sent, %zu "
      "stored, %zu missing (%.1f per connection, largest %zu); receive queue at the kill: "
      "%zu bytes in all, median %zu, largest %zu; %zu torn records completed; %s\n",
      queues.size(), minutes, options.rate, all.connections, all.sent, all.stored, all.missing,
      all.connections ? static_cast<double>(all.missing) / all.connections : 0.0,
      all.largestMissing, queued, queues.empty() ? 0 : queues[queues.size() / 2],
      queues.empty() ? 0 : queues.back(), all.tornRecords,
      ok ? "every stored byte in order, none twice" : "FAILED");
  return ok ? 0 : 1;
}
