#pragma once

// One simulated PBX: a listener on loopback and the connections it accepts.
//
//   collector                       Pbx / Connection
//   connect  ───────────────────▶   accept, start reading
//   OnConnect ──────────────────▶   proceed or busy
//   INIT_REQ ───────────────────▶   INIT_RSP, then the flow starts:
//                   ◀───────────    tickets, paced by the rate timer
//                   ◀───────────    TEST_REQ, on the keep-alive timer
//   TEST_RSP ───────────────────▶   counted as an answer
//
// A PBX and its connections run on one io_context thread (several PBXs may
// share it; with --threads the PBXs are spread over several). A connection has at most one
// write in flight and makes the next ticket only when its queue is empty, so
// a slow reader slows the PBX down instead of growing its memory.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "tickets.h"

namespace pbxsim {

using Clock = std::chrono::steady_clock;

// The record files of one PBX; does nothing when no folder was given.
class Recorder {
 public:
  // Opens (appending) dir/pbxN.sent and dir/pbxN.events, creating dir when
  // missing. Throws std::runtime_error when a file cannot be opened.
  Recorder(const std::string& dir, unsigned pbx, Clock::time_point start);

  void sent(std::string_view bytes);
  // Writes one line: seconds since start, a blank, the text.
  void event(std::string_view text);
  // Throws std::runtime_error when an earlier write has failed.
  void flush();

 private:
  Clock::time_point start_;
  std::string sentPath_;
  std::ofstream sent_;
  std::ofstream events_;
};

// What one PBX did over the run, for the summary.
struct PbxCounters {
  std::uint64_t connections = 0;
  std::uint64_t busyAnswers = 0;
  std::uint64_t tickets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t keepalivesSent = 0;
  std::uint64_t keepalivesAnswered = 0;
};

class Connection;

class Pbx {
 public:
  // Listens on port (0 = ephemeral) of 127.0.0.1, or of its own loopback
  // address with --spread-addresses. Throws std::runtime_error when the port
  // cannot be taken or a record file cannot be opened.
  Pbx(asio::io_context& io, const Options& options, unsigned number, std::uint16_t port,
      TicketSource tickets, Clock::time_point start);
  ~Pbx();
  Pbx(const Pbx&) = delete;
  Pbx& operator=(const Pbx&) = delete;

  unsigned number() const { return number_; }
  // The io_context the PBX runs on: it is touched only from that one's thread.
  asio::io_context& context() { return io_; }
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  const PbxCounters& counters() const { return counters_; }

  void start();
  // Stops accepting and closes every open connection.
  void stop();
  // One line: the PBX, its port and its counters.
  std::string summary() const;

 private:
  friend class Connection;

  void accept();

  asio::io_context& io_;
  const Options& options_;
  unsigned number_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  std::uint16_t port_ = 0;
  std::string address_;
  TicketSource tickets_;
  Recorder recorder_;
  PbxCounters counters_;
  std::vector<std::weak_ptr<Connection>> connections_;
  bool stopped_ = false;
};

}  // namespace pbxsim
