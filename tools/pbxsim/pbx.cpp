#include "pbx.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace pbxsim {

namespace {

using asio::ip::tcp;

// Beyond this many queued writes the connection stops reading until the
// queue drains: a peer that floods requests cannot grow the queue of answers.
constexpr std::size_t kMaxQueued = 64;
// A paced flow that fell behind catches up at most this much, so a stall is
// not followed by a long burst.
constexpr auto kMaxCatchUp = std::chrono::seconds(1);

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// 127.0.0.2 for PBX 1, on through 127.0.0.251, then 127.0.1.2 and so on:
// never the usual 127.0.0.1, never a .0 or .255.
asio::ip::address_v4 spreadAddress(unsigned number) {
  return asio::ip::address_v4(asio::ip::address_v4::uint_type{0x7F000000} |
                              ((number - 1) / 250) << 8 | ((number - 1) % 250 + 2));
}

}  // namespace

Recorder::Recorder(const std::string& dir, unsigned pbx, Clock::time_point start) : start_(start) {
  if (dir.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    throw std::runtime_error("cannot create record folder " + dir + ": " + error.message());
  const std::filesystem::path base = std::filesystem::path(dir) / ("pbx" + std::to_string(pbx));
  sentPath_ = base.string() + ".sent";
  const std::string eventsPath = base.string() + ".events";
  sent_.open(sentPath_, std::ios::binary | std::ios::app);
  if (!sent_) throw std::runtime_error("cannot open record file " + sentPath_);
  events_.open(eventsPath, std::ios::binary | std::ios::app);
  if (!events_) throw std::runtime_error("cannot open record file " + eventsPath);
}

void Recorder::sent(std::string_view bytes) {
  if (sent_.is_open()) sent_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Recorder::event(std::string_view text) {
  if (!events_.is_open()) return;
  char stamp[32];
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  std::snprintf(stamp, sizeof stamp, "%.3f ", elapsed);
  events_ << stamp << text << '\n';
  // Events are few; flushing each lets a test read the file while we run.
  events_.flush();
}

void Recorder::flush() {
  if (!sent_.is_open()) return;
  sent_.flush();
  if (!sent_ || !events_) throw std::runtime_error("cannot write record files beside " + sentPath_);
}

// One accepted connection of a PBX. Owned by its pending operations through
// shared_from_this; the PBX keeps a weak reference to close it on stop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Pbx& pbx, tcp::socket socket, std::uint64_t number)
      : pbx_(pbx),
        options_(pbx.options_),
        commands_(pbx.options_.commands),
        number_(number),
        socket_(std::move(socket)),
        rateTimer_(pbx.io_),
        keepaliveTimer_(pbx.io_),
        pauseTimer_(pbx.io_),
        firstOffset_(pbx.counters_.bytes) {}

  void start() {
    asio::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    event("accepted from " + (error ? std::string("an unknown peer") : endpointText(peer)));
    // Every write should leave as its own segment, so that a split ticket
    // really arrives in two pieces.
    socket_.set_option(tcp::no_delay(true), error);
    read();
    if (!options_.silent && !options_.waitHandshake) startFlow();
  }

  void close(std::string_view reason) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    rateTimer_.cancel();
    keepaliveTimer_.cancel();
    pauseTimer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (bulkFd_ >= 0) ::close(bulkFd_);
    bulkFd_ = -1;
    event(std::string(reason) + "; closed after sending bytes " + std::to_string(firstOffset_) +
          " to " + std::to_string(pbx_.counters_.bytes) + " of the record, " +
          std::to_string(tickets_) + " tickets, " + std::to_string(keepalivesSent_) +
          " keep-alives, " + std::to_string(keepalivesAnswered_) + " answered");
    pbx_.recorder_.flush();
  }

 private:
  // One write. A ticket ends in the piece that carries its sequence number;
  // a piece with pauseAfter holds the first half of a split ticket.
  struct Piece {
    Bytes bytes;
    std::uint64_t ticket = 0;
    bool keepalive = false;
    bool pauseAfter = false;
  };

  void event(std::string_view text) {
    pbx_.recorder_.event("conn " + std::to_string(number_) + " " + std::string(text));
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(readBuffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
          self->onRead(error, length);
        });
  }

  void onRead(const asio::error_code& error, std::size_t length) {
    if (closed_) return;
    if (error == asio::error::eof && options_.endOfStream == EndOfStream::keepSending) {
      // A PBX that takes no notice of the end: what it sends from now on is
      // lost with the collector's reset.
      readEnded_ = true;
      event("end of stream from the collector; sending on");
      return;
    }
    if (error) {
      close(error == asio::error::eof ? "closed by the collector"
                                      : "read failed: " + error.message());
      return;
    }
    const std::string_view chunk(readBuffer_.data(), length);
    event("received " + toHex(chunk));
    received_.append(chunk);
    scanReceived();
    if (closed_) return;
    if (outbox_.size() < kMaxQueued) {
      read();
    } else {
      readPaused_ = true;
    }
    pump();
  }

  // Finds the collector's messages in the received bytes, in stream order.
  // Bytes that cannot begin a message are dropped; a tail that may be the
  // start of one is kept for the next read.
  void scanReceived() {
    const std::array<const Bytes*, 3> patterns{&commands_.onConnect, &commands_.initReq,
                                               &commands_.testRsp};
    std::size_t longest = 0;
    for (const Bytes* pattern : patterns) longest = std::max(longest, pattern->size());
    for (;;) {
      std::size_t best = Bytes::npos;
      const Bytes* found = nullptr;
      for (const Bytes* pattern : patterns) {
        const std::size_t at = received_.find(*pattern);
        if (at == Bytes::npos) continue;
        if (at < best || (at == best && pattern->size() > found->size())) {
          best = at;
          found = pattern;
        }
      }
      if (found == nullptr) break;
      received_.erase(0, best + found->size());
      if (found == &commands_.onConnect) {
        onOnConnect();
      } else if (found == &commands_.initReq) {
        onInitReq();
      } else {
        onTestRsp();
      }
    }
    if (received_.size() >= longest) received_.erase(0, received_.size() - (longest - 1));
  }

  void onOnConnect() {
    if (options_.silent) {
      event("OnConnect, not answered (silent)");
      return;
    }
    const bool busy = options_.answer == Answer::busy ||
                      (options_.answer == Answer::busyThenProceed && number_ == 1);
    event(busy ? "OnConnect, answering busy" : "OnConnect, answering proceed");
    if (busy) ++pbx_.counters_.busyAnswers;
    queue({busy ? commands_.busy : commands_.proceed});
  }

  void onInitReq() {
    if (options_.silent) {
      event("INIT_REQ, not answered (silent)");
      return;
    }
    event("INIT_REQ, answering INIT_RSP");
    queue({commands_.initRsp});
    startFlow();
  }

  void onTestRsp() {
    if (outstanding_ == 0) {
      event("TEST_RSP with no keep-alive open");
      return;
    }
    --outstanding_;
    ++keepalivesAnswered_;
    ++pbx_.counters_.keepalivesAnswered;
    event("TEST_RSP, keep-alive answered");
  }

  // Tickets and keep-alives begin; once per connection.
  void startFlow() {
    if (flowing_) return;
    flowing_ = true;
    event("flow starts");
    if (!options_.sendFile.empty() && !openBulk()) return;
    nextTicket_ = Clock::now();
    if (options_.spreadPhase && options_.rate > 0) {
      // PBX N starts a fraction of the interval in: the golden ratio's
      // multiples spread any count of PBXs evenly over it.
      const double phase = std::fmod(pbx_.number() * 0.6180339887498949, 1.0);
      nextTicket_ += seconds(phase / options_.rate);
    }
    if (options_.keepalivePeriod > 0) {
      nextKeepalive_ = Clock::now() + seconds(options_.keepalivePeriod);
      armKeepalive();
    }
    // Without the handshake nothing else would set the writer going.
    pump();
  }

  void armKeepalive() {
    keepaliveTimer_.expires_at(nextKeepalive_);
    keepaliveTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->onKeepaliveDue();
    });
  }

  void onKeepaliveDue() {
    if (closed_) return;
    if (outstanding_ > 0) event(std::to_string(outstanding_) + " keep-alive(s) still unanswered");
    // With combining, the next ticket takes the TEST_REQ along; once tickets
    // ran out it goes alone.
    if (options_.combineKeepalive && !pbx_.tickets_.exhausted()) {
      keepaliveDue_ = true;
    } else {
      queue({commands_.testReq, 0, true});
    }
    const auto now = Clock::now();
    nextKeepalive_ += seconds(options_.keepalivePeriod);
    if (nextKeepalive_ <= now) nextKeepalive_ = now + seconds(options_.keepalivePeriod);
    armKeepalive();
    pump();
  }

  void queue(Piece piece) {
    outbox_.push_back(std::move(piece));
    pump();
  }

  void pump() {
    if (closed_) return;
    makeTicket();
    write();
  }

  bool openBulk() {
    bulkFd_ = ::open(options_.sendFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (bulkFd_ < 0 || ::fstat(bulkFd_, &info) != 0) {
      close("cannot read " + options_.sendFile + ": " + std::strerror(errno));
      return false;
    }
    bulkSize_ = static_cast<std::uint64_t>(info.st_size);
    asio::error_code error;
    socket_.native_non_blocking(true, error);
    return true;
  }

  // The file goes out in as few system calls as the socket allows: the
  // kernel moves its pages into the socket without a copy through here.
  // Written only between queued pieces, so the handshake answers and any
  // keep-alive keep their place in the stream.
  void sendBulk() {
    while (bulkSent_ < bulkSize_) {
      auto offset = static_cast<off_t>(bulkSent_);
      const std::size_t step = std::min<std::uint64_t>(bulkSize_ - bulkSent_, 1U << 30);
      const ssize_t sent = ::sendfile(socket_.native_handle(), bulkFd_, &offset, step);
      if (sent > 0) {
        bulkSent_ += static_cast<std::uint64_t>(sent);
        pbx_.counters_.bytes += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writing_ = true;
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](const asio::error_code& error) {
                             self->writing_ = false;
                             if (self->closed_) return;
                             if (error) return self->close("wait failed: " + error.message());
                             self->pump();
                           });
        return;
      }
      close(sent == 0 ? "the file ended early"
                      : "sendfile failed: " + std::string(std::strerror(errno)));
      return;
    }
    close("sent the " + std::to_string(bulkSize_) + " bytes of " + options_.sendFile);
  }

  // Queues the next ticket when the writer is idle and the pace allows it.
  void makeTicket() {
    if (bulkFd_ >= 0) return;
    if (!flowing_ || writing_ || pausing_ || !outbox_.empty()) return;
    if (options_.dropAfter != 0 && tickets_ >= options_.dropAfter) return;
    if (pbx_.tickets_.exhausted()) {
      if (keepaliveDue_) {
        keepaliveDue_ = false;
        outbox_.push_back({commands_.testReq, 0, true});
      }
      return;
    }
    if (options_.rate > 0) {
      const auto now = Clock::now();
      if (now < nextTicket_) {
        if (!rateArmed_) {
          rateArmed_ = true;
          rateTimer_.expires_at(nextTicket_);
          rateTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            self->rateArmed_ = false;
            if (!error) self->pump();
          });
        }
        return;
      }
      nextTicket_ = std::max(nextTicket_, now - kMaxCatchUp) + seconds(1.0 / options_.rate);
    }
    Bytes ticket = *pbx_.tickets_.next();
    const std::uint64_t sequence = pbx_.tickets_.issued();
    if (options_.split && ticket.size() >= 2) {
      const std::size_t half = ticket.size() / 2;
      outbox_.push_back({ticket.substr(0, half), 0, false, true});
      ticket.erase(0, half);
    }
    Piece last{std::move(ticket), sequence};
    if (keepaliveDue_) {
      keepaliveDue_ = false;
      last.bytes += commands_.testReq;
      last.keepalive = true;
    }
    outbox_.push_back(std::move(last));
  }

  void write() {
    if (writing_ || pausing_ || closed_) return;
    if (outbox_.empty()) {
      if (bulkFd_ >= 0) return sendBulk();
      pbx_.recorder_.flush();
      return;
    }
    writing_ = true;
    // Counted as open before the write completes: the answer may be handled
    // before the completion of the write that asked for it.
    if (outbox_.front().keepalive) ++outstanding_;
    asio::async_write(
        socket_, asio::buffer(outbox_.front().bytes),
        [self = shared_from_this()](const asio::error_code& error, std::size_t length) {
          self->onWritten(error, length);
        });
  }

  void onWritten(const asio::error_code& error, std::size_t length) {
    writing_ = false;
    Piece piece = std::move(outbox_.front());
    outbox_.pop_front();
    pbx_.recorder_.sent(std::string_view(piece.bytes).substr(0, length));
    pbx_.counters_.bytes += length;
    // A write that completed counts even when the connection closed since.
    if (!error && piece.keepalive) {
      ++keepalivesSent_;
      ++pbx_.counters_.keepalivesSent;
      event(piece.ticket != 0
                ? "TEST_REQ sent in one write with ticket " + std::to_string(piece.ticket)
                : std::string("TEST_REQ sent"));
    }
    if (!error && piece.ticket != 0) {
      ++tickets_;
      ++pbx_.counters_.tickets;
    }
    if (closed_) return;
    if (error) {
      close("write failed: " + error.message());
      return;
    }
    if (piece.ticket != 0 && options_.dropAfter != 0 && tickets_ >= options_.dropAfter) {
      close("dropped after " + std::to_string(tickets_) + " tickets");
      return;
    }
    if (readPaused_ && !readEnded_ && outbox_.size() < kMaxQueued / 2) {
      readPaused_ = false;
      read();
    }
    if (piece.pauseAfter) {
      pausing_ = true;
      pauseTimer_.expires_after(seconds(options_.splitPause));
      pauseTimer_.async_wait([self = shared_from_this()](const asio::error_code& waitError) {
        self->pausing_ = false;
        if (!waitError) self->pump();
      });
      return;
    }
    pump();
  }

  Pbx& pbx_;
  const Options& options_;
  const Commands& commands_;
  const std::uint64_t number_;
  tcp::socket socket_;
  asio::steady_timer rateTimer_;
  asio::steady_timer keepaliveTimer_;
  asio::steady_timer pauseTimer_;
  std::array<char, 4096> readBuffer_{};
  Bytes received_;
  std::deque<Piece> outbox_;
  const std::uint64_t firstOffset_;
  Clock::time_point nextTicket_{};
  Clock::time_point nextKeepalive_{};
  std::uint64_t tickets_ = 0;
  std::uint64_t keepalivesSent_ = 0;
  std::uint64_t keepalivesAnswered_ = 0;
  std::uint64_t outstanding_ = 0;
  bool closed_ = false;
  bool flowing_ = false;
  bool writing_ = false;
  bool pausing_ = false;
  bool rateArmed_ = false;
  bool readPaused_ = false;
  bool readEnded_ = false;  // the collector's end of stream, with keep-sending
  bool keepaliveDue_ = false;
  int bulkFd_ = -1;  // the file of --send-file while it is sent
  std::uint64_t bulkSize_ = 0;
  std::uint64_t bulkSent_ = 0;
};

Pbx::Pbx(asio::io_context& io, const Options& options, unsigned number, std::uint16_t port,
         TicketSource tickets, Clock::time_point start)
    : io_(io),
      options_(options),
      number_(number),
      acceptor_(io),
      retryTimer_(io),
      tickets_(std::move(tickets)),
      recorder_(options.recordDir, number, start) {
  const tcp::endpoint endpoint(options.spreadAddresses
                                   ? spreadAddress(number + options.addressOffset)
                                   : asio::ip::address_v4::loopback(),
                               port);
  asio::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    throw std::runtime_error("cannot listen on " + endpointText(endpoint) + ": " + error.message());
  port_ = acceptor_.local_endpoint().port();
  address_ = endpoint.address().to_string();
  recorder_.event("listening on " + address_ + ":" + std::to_string(port_));
}

Pbx::~Pbx() = default;

void Pbx::start() { accept(); }

void Pbx::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
  for (const auto& weak : connections_) {
    if (const auto connection = weak.lock()) connection->close("stopped");
  }
  connections_.clear();
  recorder_.event("stopped: " + summary());
  recorder_.flush();
}

void Pbx::accept() {
  acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
    if (stopped_) return;
    if (error) {
      // Out of descriptors or the like: wait a little instead of spinning.
      recorder_.event("accept failed: " + error.message());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](const asio::error_code& waitError) {
        if (!waitError && !stopped_) accept();
      });
      return;
    }
    std::erase_if(connections_,
                  [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
    const auto connection =
        std::make_shared<Connection>(*this, std::move(socket), ++counters_.connections);
    connections_.push_back(connection);
    connection->start();
    accept();
  });
}

std::string Pbx::summary() const {
  const PbxCounters& c = counters_;
  return "pbx " + std::to_string(number_) + " (" + address_ + ":" + std::to_string(port_) +
         "): connections: " + std::to_string(c.connections) +
         ", busy answers: " + std::to_string(c.busyAnswers) +
         ", tickets sent: " + std::to_string(c.tickets) +
         ", bytes sent: " + std::to_string(c.bytes) +
         ", keep-alives sent: " + std::to_string(c.keepalivesSent) +
         ", answered: " + std::to_string(c.keepalivesAnswered) + ", unanswered: " +
         std::to_string(c.keepalivesSent - std::min(c.keepalivesSent, c.keepalivesAnswered));
}

}  // namespace pbxsim
