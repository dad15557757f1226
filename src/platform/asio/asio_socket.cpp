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
// Reading: once the socket is ready, one read takes what the kernel holds,
// up to the bound of a chunk, straight into a chunk buffer: a chunk costs
// that one read. Then the data-arrival event is raised with the bytes in
// hand; the end of the stream or a failure is an event of its own, never an
// empty chunk. Chunk buffers are kept by the factory and lent to an element
// while its handler runs, so nested handlers of other elements take others.
//
// Readiness: told by the socket at every edge where the reactor allows
// (ReadableSocket), with the peer's end when it came; else a wait on the
// socket. A read that took less than the bound emptied the kernel's queue,
// so the wait is armed again at once, before any handler runs: readiness
// that comes during a handler (in its nested passes) is then never missed.
// A read that filled the chunk, or one after the peer's end was told,
// leaves the rest for a read of its own, posted after the handler, so that
// the other ready sockets are read first.
//
// shutdownSending half-closes a connected element, which stays connected(7):
// the FIN follows the queued writes, sends are dropped from then on, and
// reading goes on until the peer's end of the stream.
//
// Reading may be paused in any state: readiness is then only noted, and
// nothing is read, so neither data nor the end of the stream are seen until
// it resumes. A gate is a pause that tells: readiness noted while gated (and
// not paused) raises the data-waiting event, once a gating.
//
// Each connect makes a fresh Connection. Completion handlers hold it by
// shared_ptr and reach the element only through its `owner`, which the
// element clears when it lets go of the connection (close, failure, end of
// stream, destruction). So a completion of an old connection never raises an
// event, and never touches an element that is gone.

#include "platform/asio/asio_socket.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/asio/readable_socket.h"

namespace drennik::asio_platform {

// The chunk buffers of all elements: one is lent to an element for each
// data-arrival event, and comes back when its handler returns. There are
// only as many as handlers ever ran nested, and each keeps its storage.
class ChunkBuffers {
 public:
  std::unique_ptr<ChunkBuffer> take() {
    if (spare_.empty()) return std::make_unique<ChunkBuffer>();
    std::unique_ptr<ChunkBuffer> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void giveBack(std::unique_ptr<ChunkBuffer> buffer) {
    buffer->clear();
    spare_.push_back(std::move(buffer));
  }

 private:
  std::vector<std::unique_ptr<ChunkBuffer>> spare_;
};

namespace {

using asio::ip::tcp;

// Buffers gathered into one write.
constexpr std::size_t kMaxWriteBuffers = 64;
// Bytes that may wait to be sent on one link. Answers are a few bytes each:
// a peer that lets this much pile up reads nothing, and would otherwise make
// the queue grow for as long as it keeps asking.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024;

class AsioSocket;

// One connection attempt, from connect until the element lets go of it.
// What each read touches comes first: the socket's readiness and its own
// state, one cache line. A chunk of each of many links finds none of it in
// the cache.
struct alignas(64) Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}

  ReadableSocket socket;
  AsioSocket* owner = nullptr;  // null once the element has let go
  // The failure the wait met (Windows tells a reset there, and the read
  // after it finds only the end): raised in place of the next read.
  asio::error_code waitError;
  std::shared_ptr<NameLookups::Lookup> lookup;
  std::deque<ByteString> outgoing;
  std::vector<asio::const_buffer> writing;  // the write in flight, front of `outgoing`
  std::size_t queued = 0;                   // bytes in `outgoing`
  bool stalled = false;                     // over kMaxQueuedBytes: failing
  // shutdownSending was asked for: sends are dropped, and the FIN goes out
  // once `outgoing` is empty.
  bool sendingShut = false;
  bool finSent = false;
};

// Aligned to a cache line, which holds all that a chunk touches here.
class alignas(64) AsioSocket : public ClientSocket {
 public:
  AsioSocket(asio::io_context& io, std::int16_t index, SocketEvents& events,
             std::shared_ptr<NameLookups> lookups, std::shared_ptr<ChunkBuffers> buffers)
      : events_(events),
        buffers_(*buffers),
        index_(index),
        io_(io),
        lookups_(std::move(lookups)),
        ownBuffers_(std::move(buffers)) {}

  ~AsioSocket() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
    release();
  }
  AsioSocket(const AsioSocket&) = delete;
  AsioSocket& operator=(const AsioSocket&) = delete;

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
  void shutdownSending() override;
  ChunkBuffer& getData() override;
  void setReadingPaused(bool paused) override;
  bool readingPaused() const override { return readingPaused_; }
  void setReadingGated(bool gated) override;

  // Completions; called only while the connection's owner is this element.
  void onResolved(const std::shared_ptr<Connection>& conn, const asio::error_code& error,
                  const NameLookups::Results& results);
  void onConnected(const std::shared_ptr<Connection>& conn, const asio::error_code& error,
                   const tcp::endpoint& endpoint);
  void onReadable(const std::shared_ptr<Connection>& conn);
  void readChunk(const std::shared_ptr<Connection>& conn);
  void onWritten(const std::shared_ptr<Connection>& conn, const asio::error_code& error);
  void raiseStall();
  void onReadinessTold(bool ended);

 private:
  std::string linkName() const { return "link " + std::to_string(index_); }
  void armWait(const std::shared_ptr<Connection>& conn);
  void readLater(const std::shared_ptr<Connection>& conn);
  void readWhenAllowed();
  void raiseDataArrival(std::unique_ptr<ChunkBuffer> chunk);
  bool inDataArrival() const { return destroyed_ != nullptr; }
  void startWrite(const std::shared_ptr<Connection>& conn);
  void sendFinWhenSent(const std::shared_ptr<Connection>& conn);
  void fail(const asio::error_code& error) { fail(error.value(), error.message()); }
  void fail(int number, const std::string& description);
  void peerClosed();
  void release();

  // What every chunk touches, in the first cache line: the chunks of many
  // links pass between two of this one's, so each line costs a miss.
  SocketEvents& events_;
  ChunkBuffers& buffers_;
  std::shared_ptr<Connection> conn_;
  ChunkBuffer* chunk_ = nullptr;  // lent for the running data-arrival handler
  // Set while the data-arrival handler runs: the raising frame's flag,
  // which the destructor sets.
  bool* destroyed_ = nullptr;
  SocketState state_ = SocketState::kClosed;
  const std::int16_t index_;
  bool readingPaused_ : 1 = false;
  bool readingGated_ : 1 = false;
  bool waitingTold_ : 1 = false;  // the data-waiting event of this gating was raised

  asio::io_context& io_;
  std::shared_ptr<NameLookups> lookups_;
  std::shared_ptr<ChunkBuffers> ownBuffers_;
  std::string host_;
  std::int32_t port_ = 0;
  std::string peer_;
  ChunkBuffer noChunk_;  // what getData gives outside of a handler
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
  // The reads must not block: a wait may tell of readiness that a read
  // finds gone.
  asio::error_code modeError;
  conn->socket.non_blocking(true, modeError);
  if (modeError) return fail(modeError);
  peer_ = endpoint.address().to_string();
  state_ = SocketState::kConnected;
  // Told before the event: the connected handler runs pending events
  // nested, and data of this link may be among them.
  conn->socket.tellReadiness<AsioSocket, &AsioSocket::onReadinessTold>(*this);
  armWait(conn);
  events_.wsClient_Connect(index_);
}

// Told only while this element holds the connection. Readiness noted
// already has its read to come (posted, or once reading may go on): a
// flood's edges must not add reads of their own to its one a pass.
void AsioSocket::onReadinessTold(bool ended) {
  ReadableSocket& socket = conn_->socket;
  if (ended) socket.ended = true;
  if (socket.readable) return;
  socket.readable = true;
  // conn_ itself, with no count of its own taken: a failure lets go of it
  // while the read runs, but stopTelling keeps the connection until this
  // edge is told, and the read touches nothing of it after an event.
  readChunk(conn_);
}

// Nothing to arm where the socket tells of every edge.
void AsioSocket::armWait(const std::shared_ptr<Connection>& conn) {
  if (conn->socket.waitArmed || conn->socket.tellsReadiness()) return;
  conn->socket.waitArmed = true;
  conn->socket.asyncWaitReadable([conn](const asio::error_code& error) {
    conn->socket.waitArmed = false;
    if (error) conn->waitError = error;
    if (conn->owner) conn->owner->onReadable(conn);
  });
}

void AsioSocket::onReadable(const std::shared_ptr<Connection>& conn) {
  conn->socket.readable = true;
  readChunk(conn);
}

// Reads one chunk when the element may: neither paused, gated nor inside its
// own data-arrival handler. Else the readiness stays noted until it may, and
// no wait is armed meanwhile. Always called as an event of its own, so the
// data-waiting event is raised from here.
void AsioSocket::readChunk(const std::shared_ptr<Connection>& conn) {
  if (!conn->socket.readable || readingPaused_ || inDataArrival()) return;
  if (readingGated_) {
    if (waitingTold_) return;
    waitingTold_ = true;
    return events_.dataWaiting(index_);
  }
  conn->socket.readable = false;
  // Only Asio's own wait meets failures; where readiness is told they come
  // with the read, and this line of the connection is not touched.
  if (!conn->socket.tellsReadiness() && conn->waitError) return fail(conn->waitError);
  std::unique_ptr<ChunkBuffer> chunk = buffers_.take();
  asio::error_code error;
  const std::size_t got =
      conn->socket.read_some(asio::buffer(chunk->room(), ChunkBuffer::kMaxBytes), error);
  if (got == ChunkBuffer::kMaxBytes || conn->socket.ended) {
    conn->socket.readable = true;
  } else {
    armWait(conn);
  }
  if (got == 0) {
    buffers_.giveBack(std::move(chunk));
    // Readiness that a read finds gone (a spurious wake-up) waits again,
    // with nothing left noted.
    if (error == asio::error::would_block || error == asio::error::try_again) {
      conn->socket.readable = false;
      return;
    }
    if (error == asio::error::eof) return peerClosed();
    return fail(error);
  }
  chunk->resize(got);
  raiseDataArrival(std::move(chunk));
}

// The rest of a full chunk, or readiness seen while reading could not go
// on, is read as an event of its own: never inside a caller, and after the
// events waiting now, so that a flood of one link lets the others in.
void AsioSocket::readLater(const std::shared_ptr<Connection>& conn) {
  asio::post(io_, [conn] {
    if (conn->owner) conn->owner->readChunk(conn);
  });
}

void AsioSocket::raiseDataArrival(std::unique_ptr<ChunkBuffer> chunk) {
  const auto bytesTotal = static_cast<std::int32_t>(chunk->size());
  // The handler may destroy this element; then nothing of it is touched
  // after it returns.
  // No read runs while the handler runs, so its own nested passes cannot
  // raise this event for this element again.
  bool destroyed = false;
  destroyed_ = &destroyed;
  chunk_ = chunk.get();
  struct Lent {
    ChunkBuffers& buffers;
    std::unique_ptr<ChunkBuffer>& chunk;
    ~Lent() { buffers.giveBack(std::move(chunk)); }
  } lent{buffers_, chunk};
  const auto handlerReturned = [this] {
    destroyed_ = nullptr;
    chunk_ = nullptr;
  };
  try {
    events_.wsClient_DataArrival(index_, bytesTotal);
  } catch (...) {
    if (!destroyed) handlerReturned();
    throw;
  }
  if (destroyed) return;
  handlerReturned();
  // The handler may have closed the link, or closed it and connected anew.
  readWhenAllowed();
}

void AsioSocket::setReadingPaused(bool paused) {
  readingPaused_ = paused;
  if (!paused) readWhenAllowed();
}

void AsioSocket::setReadingGated(bool gated) {
  if (gated == readingGated_) return;
  readingGated_ = gated;
  waitingTold_ = false;
  // Readiness noted before the gating is told of as well.
  readWhenAllowed();
}

// Inside this element's data-arrival handler reading goes on once the
// handler returns; elsewhere readiness noted while reading could not go on
// is read (or told of, while gated) as an event of its own.
void AsioSocket::readWhenAllowed() {
  if (readingPaused_ || !conn_ || state_ != SocketState::kConnected || inDataArrival()) return;
  if (conn_->socket.readable) readLater(conn_);
}

ChunkBuffer& AsioSocket::getData() {
  if (chunk_ == nullptr) {
    noChunk_.clear();
    return noChunk_;
  }
  ChunkBuffer& chunk = *chunk_;
  chunk_ = nullptr;
  return chunk;
}

void AsioSocket::send(const ByteString& bytes) {
  if (!conn_ || state_ != SocketState::kConnected) {
    throw std::runtime_error("cannot send on " + linkName() +
                             ": the socket is not connected (state " +
                             std::to_string(static_cast<int>(state_)) + ")");
  }
  if (bytes.empty() || conn_->stalled || conn_->sendingShut) return;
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

void AsioSocket::shutdownSending() {
  if (!conn_ || state_ != SocketState::kConnected || conn_->sendingShut) return;
  conn_->sendingShut = true;
  sendFinWhenSent(conn_);
}

// A shutdown for sending with a write in flight would cut the write short:
// the FIN waits for the queue to empty.
void AsioSocket::sendFinWhenSent(const std::shared_ptr<Connection>& conn) {
  if (!conn->sendingShut || conn->finSent || !conn->outgoing.empty()) return;
  conn->finSent = true;
  asio::error_code error;
  conn->socket.shutdown(tcp::socket::shutdown_send, error);
  // A peer gone already shows at the next read, as its end or its failure.
  static_cast<void>(error);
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
  conn->socket.asyncWrite(conn->writing, [conn](const asio::error_code& error, std::size_t) {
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
  sendFinWhenSent(conn);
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
  conn_->socket.stopTelling(conn_);
  asio::error_code ignored;
  conn_->socket.close(ignored);
  conn_.reset();
}

}  // namespace

std::shared_ptr<ChunkBuffers> AsioSocketFactory::makeChunkBuffers() {
  return std::make_shared<ChunkBuffers>();
}

std::unique_ptr<ClientSocket> AsioSocketFactory::createSocket(std::int16_t index,
                                                              SocketEvents& events) {
  return std::make_unique<AsioSocket>(io_, index, events, lookups_, buffers_);
}

}  // namespace drennik::asio_platform
