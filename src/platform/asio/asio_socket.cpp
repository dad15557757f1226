// One TCP client element per link, on the io_context of the event thread.
//
//            connect()                resolved              connected
//   closed(0) -------> resolving(4) ---------> connecting(6) ------> connected(7)
//      |                                           ^
//      +-------------------------------------------+ connect() to a numeric address
//      ^                   |                       |                  |      |
//      |                   | failure               | failure  failure |      | end of stream
//      |                   v                       v                  v      v
//      +------ close() -- error(9) <---------------+------------------+   closing(8)
//      +------ close() ------------------------------------------------------+
//
// close() is allowed in every state and always leads to closed(0). Entering
// error(9) raises the error event, entering closing(8) the closed event.
//
// Host names are looked up on NameLookups' threads, several at once; a
// numeric address is connected to at once.
//
// Reading may be paused in any state: the read wait is then left unarmed,
// so neither data nor the end of the stream are seen until it resumes.
//
// Each connect makes a fresh Connection. Completion handlers hold it by
// shared_ptr and reach the element only through its `owner`, which the
// element clears when it lets go of the connection (close, failure, end of
// stream, destruction). So a completion of an old connection never raises an
// event, and never touches an element that is gone.

#include "platform/asio/asio_socket.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace drennik::asio_platform {

namespace {

using asio::ip::tcp;

// Upper bound of one chunk: a peer that floods the link cannot make one
// getData take all memory; the rest stays in the kernel for the next event.
constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
// Bytes taken from the kernel per read.
constexpr std::size_t kReadStep = std::size_t{64} * 1024;
// Buffers gathered into one write.
constexpr std::size_t kMaxWriteBuffers = 64;
// Bytes that may wait to be sent on one link. Answers are a few bytes each:
// a peer that lets this much pile up reads nothing, and would otherwise make
// the queue grow for as long as it keeps asking.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024;

class AsioSocket;

// One connection attempt, from connect until the element lets go of it.
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}

  tcp::socket socket;
  std::shared_ptr<NameLookups::Lookup> lookup;
  AsioSocket* owner = nullptr;  // null once the element has let go
  std::deque<ByteString> outgoing;
  std::vector<asio::const_buffer> writing;  // the write in flight, front of `outgoing`
  std::size_t queued = 0;                   // bytes in `outgoing`
  bool stalled = false;                     // over kMaxQueuedBytes: failing
  bool readArmed = false;
  // A read in getData met the end of the stream (endError success) or a
  // failure; raised once the data already read have been handled.
  bool endSeen = false;
  asio::error_code endError;
};

class AsioSocket : public ClientSocket {
 public:
  AsioSocket(asio::io_context& io, std::int16_t index, SocketEvents& events,
             std::shared_ptr<NameLookups> lookups)
      : io_(io),
        events_(events),
        index_(index),
        lookups_(std::move(lookups)),
        alive_(std::make_shared<bool>(true)) {}

  ~AsioSocket() override {
    *alive_ = false;
    release();
  }

  std::int16_t index() const override { return index_; }
  void setRemoteHost(const std::string& host) override { host_ = host; }
  const std::string& remoteHost() const override { return host_; }
  void setRemotePort(std::int32_t port) override { port_ = port; }
  std::int32_t remotePort() const override { return port_; }
  std::string peerAddress() const override { return peer_; }
  SocketState state() const override { return state_; }

  void connect() override;
  void close() override;
  void send(const ByteString& bytes) override;
  ByteString getData() override;
  void setReadingPaused(bool paused) override;
  bool readingPaused() const override { return readingPaused_; }

  // Completions; called only while the connection's owner is this element.
  void onResolved(const std::shared_ptr<Connection>& conn, const asio::error_code& error,
                  const NameLookups::Results& results);
  void onConnected(const std::shared_ptr<Connection>& conn, const asio::error_code& error,
                   const tcp::endpoint& endpoint);
  void onReadable(const std::shared_ptr<Connection>& conn, const asio::error_code& error);
  void onWritten(const std::shared_ptr<Connection>& conn, const asio::error_code& error);
  void raiseEnd(const std::shared_ptr<Connection>& conn);
  void raiseStall();

 private:
  std::string linkName() const { return "link " + std::to_string(index_); }
  void armRead(const std::shared_ptr<Connection>& conn);
  void raiseDataArrival(std::size_t pending);
  void startWrite(const std::shared_ptr<Connection>& conn);
  void fail(const asio::error_code& error) { fail(error.value(), error.message()); }
  void fail(int number, const std::string& description);
  void peerClosed();
  void release();

  asio::io_context& io_;
  SocketEvents& events_;
  const std::int16_t index_;
  std::shared_ptr<NameLookups> lookups_;
  std::shared_ptr<bool> alive_;  // false once destroyed; checked after a handler returns
  std::string host_;
  std::int32_t port_ = 0;
  std::string peer_;
  SocketState state_ = SocketState::kClosed;
  std::shared_ptr<Connection> conn_;
  bool inDataArrival_ = false;
  bool readingPaused_ = false;
};

void AsioSocket::connect() {
  if (state_ != SocketState::kClosed) {
    throw std::runtime_error("cannot connect " + linkName() + ": the socket is not closed (state " +
                             std::to_string(static_cast<int>(state_)) + ")");
  }
  if (port_ < 1 || port_ > 65535) {
    throw std::invalid_argument("cannot connect " + linkName() + ": port " + std::to_string(port_) +
                                " is outside 1 to 65535");
  }
  auto conn = std::make_shared<Connection>(io_);
  conn->owner = this;
  conn_ = conn;

  asio::error_code notNumeric;
  const asio::ip::address address = asio::ip::make_address(host_, notNumeric);
  if (!notNumeric) {
    state_ = SocketState::kConnecting;
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port_));
    conn->socket.async_connect(endpoint, [conn, endpoint](const asio::error_code& error) {
      if (conn->owner) conn->owner->onConnected(conn, error, endpoint);
    });
    return;
  }

  state_ = SocketState::kResolving;
  // The lookup's handler may be destroyed on a lookup thread: it holds the
  // connection only weakly, and runs only while the lookup is not abandoned.
  const std::weak_ptr<Connection> weak = conn;
  conn->lookup =
      lookups_->start(host_, std::to_string(port_),
                      [weak](const asio::error_code& error, const NameLookups::Results& results) {
                        const auto conn = weak.lock();
                        if (conn && conn->owner) conn->owner->onResolved(conn, error, results);
                      });
}

void AsioSocket::onResolved(const std::shared_ptr<Connection>& conn, const asio::error_code& error,
                            const NameLookups::Results& results) {
  if (error) return fail(error);
  state_ = SocketState::kConnecting;
  asio::async_connect(conn->socket, results,
                      [conn](const asio::error_code& connectError, const tcp::endpoint& endpoint) {
                        if (conn->owner) conn->owner->onConnected(conn, connectError, endpoint);
                      });
}

void AsioSocket::onConnected(const std::shared_ptr<Connection>& conn, const asio::error_code& error,
                             const tcp::endpoint& endpoint) {
  if (error) return fail(error);
  // getData reads until the kernel has nothing more, so reads must not block.
  asio::error_code modeError;
  conn->socket.non_blocking(true, modeError);
  if (modeError) return fail(modeError);
  peer_ = endpoint.address().to_string();
  state_ = SocketState::kConnected;
  // Armed before the event: the connected handler runs pending events nested,
  // and data of this link may be among them.
  if (!readingPaused_) armRead(conn);
  events_.wsClient_Connect(index_);
}

void AsioSocket::armRead(const std::shared_ptr<Connection>& conn) {
  if (conn->readArmed) return;
  conn->readArmed = true;
  conn->socket.async_wait(tcp::socket::wait_read, [conn](const asio::error_code& error) {
    conn->readArmed = false;
    if (conn->owner) conn->owner->onReadable(conn, error);
  });
}

void AsioSocket::onReadable(const std::shared_ptr<Connection>& conn,
                            const asio::error_code& error) {
  if (error) return fail(error);
  if (conn->endSeen) return raiseEnd(conn);
  // Paused: the bytes stay in the kernel; resuming arms the wait again.
  if (readingPaused_) return;
  // A data-arrival handler of this element is running (an earlier connection's,
  // closed and replaced inside it): the wait is armed again once it returns.
  if (inDataArrival_) return;
  asio::error_code readError;
  std::size_t pending = conn->socket.available(readError);
  if (!readError && pending == 0) {
    // Readable with nothing pending: end of stream, a failure, or a spurious
    // wake-up. A peek tells which without taking anything.
    char probe = 0;
    conn->socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      return armRead(conn);
    }
    if (!readError) pending = 1;
  }
  if (readError == asio::error::eof) return peerClosed();
  if (readError) return fail(readError);
  raiseDataArrival(pending);
}

void AsioSocket::raiseDataArrival(std::size_t pending) {
  const auto bytesTotal = static_cast<std::int32_t>(
      std::min<std::size_t>(pending, std::numeric_limits<std::int32_t>::max()));
  const auto alive = alive_;
  // The read wait stays disarmed while the handler runs, so its own nested
  // passes cannot raise this event for this element again.
  inDataArrival_ = true;
  try {
    events_.wsClient_DataArrival(index_, bytesTotal);
  } catch (...) {
    if (*alive) inDataArrival_ = false;
    throw;
  }
  if (!*alive) return;
  inDataArrival_ = false;
  // The handler may have closed the link, or closed it and connected anew.
  if (!conn_ || state_ != SocketState::kConnected) return;
  if (conn_->endSeen) return raiseEnd(conn_);
  if (!readingPaused_) armRead(conn_);
}

void AsioSocket::setReadingPaused(bool paused) {
  readingPaused_ = paused;
  // Inside this element's data-arrival handler the wait is armed once the
  // handler returns.
  if (!paused && conn_ && state_ == SocketState::kConnected && !inDataArrival_) armRead(conn_);
}

ByteString AsioSocket::getData() {
  ByteString data;
  if (!conn_ || state_ != SocketState::kConnected || conn_->endSeen) return data;
  const auto conn = conn_;
  // One scratch buffer serves every element, since the event thread reads
  // one socket at a time; the chunk grows only by the bytes that came.
  static thread_local std::array<char, kReadStep> scratch;
  while (data.size() < kMaxChunk) {
    asio::error_code error;
    const std::size_t room = std::min(kMaxChunk - data.size(), scratch.size());
    const std::size_t got = conn->socket.read_some(asio::buffer(scratch.data(), room), error);
    data.append(scratch.data(), got);
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error) {
      conn->endSeen = true;
      if (error != asio::error::eof) conn->endError = error;
      break;
    }
  }
  // Within the data-arrival handler the end is raised once it returns;
  // elsewhere it gets an event of its own.
  if (conn->endSeen && !inDataArrival_) {
    asio::post(io_, [conn] {
      if (conn->owner) conn->owner->raiseEnd(conn);
    });
  }
  return data;
}

void AsioSocket::raiseEnd(const std::shared_ptr<Connection>& conn) {
  if (conn->endError) return fail(conn->endError);
  peerClosed();
}

void AsioSocket::send(const ByteString& bytes) {
  if (!conn_ || state_ != SocketState::kConnected) {
    throw std::runtime_error("cannot send on " + linkName() +
                             ": the socket is not connected (state " +
                             std::to_string(static_cast<int>(state_)) + ")");
  }
  if (bytes.empty() || conn_->stalled) return;
  if (conn_->queued + bytes.size() > kMaxQueuedBytes) {
    // Raised as an event of its own, like every other failure.
    conn_->stalled = true;
    const auto conn = conn_;
    asio::post(io_, [conn] {
      if (conn->owner) conn->owner->raiseStall();
    });
    return;
  }
  conn_->queued += bytes.size();
  conn_->outgoing.push_back(bytes);
  startWrite(conn_);
}

void AsioSocket::raiseStall() {
  fail(asio::error_code(asio::error::no_buffer_space).value(), "the PBX reads nothing: more than " +
                                                                   std::to_string(kMaxQueuedBytes) +
                                                                   " bytes wait to be sent to it");
}

void AsioSocket::startWrite(const std::shared_ptr<Connection>& conn) {
  if (!conn->writing.empty() || conn->outgoing.empty()) return;
  // Strings in a deque keep their place while later ones are appended, so the
  // buffers stay valid for the whole write.
  for (const ByteString& bytes : conn->outgoing) {
    conn->writing.push_back(asio::buffer(bytes));
    if (conn->writing.size() == kMaxWriteBuffers) break;
  }
  asio::async_write(conn->socket, conn->writing,
                    [conn](const asio::error_code& error, std::size_t) {
                      if (conn->owner) conn->owner->onWritten(conn, error);
                    });
}

void AsioSocket::onWritten(const std::shared_ptr<Connection>& conn, const asio::error_code& error) {
  if (error) return fail(error);
  for (const asio::const_buffer& buffer : conn->writing) conn->queued -= buffer.size();
  conn->outgoing.erase(conn->outgoing.begin(),
                       conn->outgoing.begin() + static_cast<std::ptrdiff_t>(conn->writing.size()));
  conn->writing.clear();
  startWrite(conn);
}

void AsioSocket::fail(int number, const std::string& description) {
  release();
  state_ = SocketState::kError;
  events_.wsClient_Error(index_, number, description);
}

void AsioSocket::peerClosed() {
  release();
  state_ = SocketState::kClosing;
  events_.wsClient_Close(index_);
}

void AsioSocket::close() {
  release();
  state_ = SocketState::kClosed;
}

// Lets go of the connection: its queued completions find no owner, and
// closing the OS socket drops whatever was not yet sent.
void AsioSocket::release() {
  if (!conn_) return;
  conn_->owner = nullptr;
  if (conn_->lookup) NameLookups::abandon(*conn_->lookup);
  asio::error_code ignored;
  conn_->socket.close(ignored);
  conn_.reset();
}

}  // namespace

std::unique_ptr<ClientSocket> AsioSocketFactory::createSocket(std::int16_t index,
                                                              SocketEvents& events) {
  return std::make_unique<AsioSocket>(io_, index, events, lookups_);
}

}  // namespace drennik::asio_platform
