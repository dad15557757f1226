// pbxsim: plays one or more PBXs on loopback for the call-ticket collector.
// See usageText() in options.cpp for what it does and how to drive it.

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.h"
#include "pbx.h"
#include "tickets.h"

namespace {

using namespace pbxsim;

// Written whole under a temporary name and renamed into place, so a script
// that waits for the file never reads half of it.
// With spread addresses a line names the address too; without, it stays the
// bare port that earlier scripts read.
void writePortsFile(const std::string& path, const std::vector<std::unique_ptr<Pbx>>& pbxs,
                    bool withAddress) {
  // The temporary name lies in the same directory as the target, so the rename stays on one file
  // system and replaces an older file in one step.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& pbx : pbxs) {
      if (withAddress) out << pbx->address() << ' ';
      out << pbx->port() << '\n';
    }
    // Flushing pushes the buffered lines out, so a full disk shows in the stream state tested
    // next; the end of the block then closes the file before the rename.
    out.flush();
    if (!out) throw std::runtime_error("cannot write ports file " + temporary);
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error)
    throw std::runtime_error("cannot rename " + temporary + " to " + path + ": " + error.message());
}

int run(const Options& options) {
  const auto start = Clock::now();
  std::vector<Bytes> fileTickets;
  if (!options.ticketFile.empty())
    fileTickets = readTicketFile(options.ticketFile, options.ticketFileNotation);

  // PBX N runs on thread (N-1) % threads; each thread has an io_context of
  // its own, so a PBX never shares its state with another thread.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Surplus threads would have nothing to run: 8 threads for 3 PBXs make 3 contexts. Both numbers
  // are at least 1, so contexts.front() exists.
  for (unsigned thread = 0; thread < std::min(options.threads, options.count); ++thread) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& io = *contexts.front();
  // Declared after contexts and so destroyed before them: the acceptor and timers of a PBX need a
  // live io_context.
  std::vector<std::unique_ptr<Pbx>> pbxs;
  for (unsigned number = 1; number <= options.count; ++number) {
    // Port 0 stays 0 for each PBX; otherwise --port 5000 gives PBX 3 port 5002. parseOptions has
    // checked the last port, so the cast loses nothing.
    const auto port = static_cast<std::uint16_t>(options.port == 0 ? 0 : options.port + number - 1);
    TicketSource tickets = fileTickets.empty() ? TicketSource(number, options.ticketSize,
                                                              options.ticketBytes, options.tickets)
                                               : TicketSource(fileTickets, options.tickets);
    // The constructor binds and listens, so a port already in use throws here, before the accept
    // loops start.
    pbxs.push_back(std::make_unique<Pbx>(*contexts[(number - 1) % contexts.size()], options, number,
                                         port, std::move(tickets), start));
  }
  for (const auto& pbx : pbxs) {
    std::cout << "pbx " << pbx->number() << " listening on " << pbx->address() << ':' << pbx->port()
              << '\n';
  }
  std::cout.flush();
  if (!options.portsFile.empty()) writePortsFile(options.portsFile, pbxs, options.spreadAddresses);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer deadline(io);
  // Cancels both waits, so that the one that did not fire cannot keep io.run() from returning.
  const auto stopAll = [&] {
    asio::error_code ignored;
    signals.cancel(ignored);
    deadline.cancel();
    for (const auto& pbx : pbxs) {
      // Posted rather than called, because a PBX's connections belong to the thread that runs its
      // context. The capture binds the Pbx itself, not the loop variable, which is gone by the
      // time the handler runs.
      asio::post(pbx->context(), [&pbx = *pbx] { pbx.stop(); });
    }
  };
  signals.async_wait([&](const asio::error_code& error, int) {
    // A cancelled wait also ends up here, with the error set, and must not stop everything a
    // second time.
    if (!error) stopAll();
  });
  if (options.duration > 0) {
    deadline.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.duration)));
    deadline.async_wait([&](const asio::error_code& error) {
      if (!error) stopAll();
    });
  }
  // The accepts must be pending before the threads start, since run() returns at once on a context
  // without work.
  for (const auto& pbx : pbxs) pbx->start();
  std::vector<std::thread> threads;
  for (std::size_t thread = 1; thread < contexts.size(); ++thread) {
    threads.emplace_back([&context = *contexts[thread]] { context.run(); });
  }
  io.run();
  // Once the threads are joined, nothing else changes the counters, so they are read below without
  // a lock.
  for (std::thread& thread : threads) thread.join();

  PbxCounters total;
  for (const auto& pbx : pbxs) {
    std::cerr << "pbxsim: " << pbx->summary() << '\n';
    const PbxCounters& c = pbx->counters();
    total.connections += c.connections;
    total.tickets += c.tickets;
    total.bytes += c.bytes;
    total.keepalivesSent += c.keepalivesSent;
    total.keepalivesAnswered += c.keepalivesAnswered;
  }
  if (pbxs.size() > 1) {
    std::cerr << "pbxsim: total: connections: " << total.connections
              << ", tickets sent: " << total.tickets << ", bytes sent: " << total.bytes
              << ", keep-alives sent: " << total.keepalivesSent
              << ", answered: " << total.keepalivesAnswered << '\n';
  }
  // RUSAGE_SELF covers all threads of the process, so with several threads the CPU time can exceed
  // the wall time.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secondsOf = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  char cpu[160];
  std::snprintf(cpu, sizeof cpu, "pbxsim: cpu: %.3f s user, %.3f s system in %.3f s\n",
                secondsOf(usage.ru_utime), secondsOf(usage.ru_stime), wall);
  std::cerr << cpu;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "pbxsim: " << e.what() << "\n(pbxsim --help lists the options)\n";
    return 2;
  }
  // No value means --help: the text goes to stdout with status 0, while a usage error goes to
  // stderr with status 2.
  if (!options) {
    std::cout << usageText();
    return 0;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "pbxsim: " << e.what() << '\n';
    return 1;
  }
}
