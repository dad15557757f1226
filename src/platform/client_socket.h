#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/byte_string.h"
#include "platform/chunk_buffer.h"
#include "platform/events.h"

namespace drennik {

// Socket states as the core sees them, numbered as the socket component
// numbers them. Only kClosed and kError mean anything to the core; the
// others are all "busy".
enum class SocketState {
  kClosed = 0,
  kResolving = 4,
  kConnecting = 6,
  kConnected = 7,
  kClosing = 8,
  kError = 9,
};

// One TCP client connection of one link. Every operation runs on the event
// thread and never blocks it; outcomes arrive later as events (SocketEvents).
class ClientSocket {
 public:
  virtual ~ClientSocket() = default;

  // The link index this element bears.
  virtual std::int16_t index() const = 0;

  virtual void setRemoteHost(const std::string& host) = 0;
  // The host text as set, unchanged.
  virtual const std::string& remoteHost() const = 0;
  virtual void setRemotePort(std::int32_t port) = 0;
  virtual std::int32_t remotePort() const = 0;

  // Address of the remote end as text; still readable after a close. Empty
  // before the first connection.
  virtual std::string peerAddress() const = 0;

  virtual SocketState state() const = 0;

  // Starts a connection to remote host and port; the outcome arrives as the
  // connected or the error event. Throws when the element cannot start one
  // (not closed, port out of range).
  virtual void connect() = 0;

  // Closes the connection, dropping unsent data; the element is in state 0,
  // from which a later connect works. Pending events of the old connection
  // are not raised any more.
  virtual void close() = 0;

  // Queues the bytes for sending, unchanged. Throws when not connected.
  // When more than a bounded amount (64 KiB) would wait to be sent, the
  // peer is taken to read nothing: the bytes are dropped and the element
  // fails with the error event, raised after the running handler.
  virtual void send(const ByteString& bytes) = 0;

  // Half-closes the connection: once the bytes queued by send have gone
  // out, the peer sees the end of the stream (FIN). Reading goes on, and
  // the peer's own end arrives as the closed event. Later sends drop their
  // bytes silently, so an answer the link still gives does not fail it.
  // Nothing when not connected or already half-closed; never throws.
  virtual void shutdownSending() = 0;

  // The chunk of the running data-arrival event: the bytes received and not
  // yet taken, at most ChunkBuffer::kMaxBytes, read once before the event
  // was raised. The buffer is the element's, kept for later chunks: the
  // caller may change the bytes in place, and append up to kSpare bytes,
  // until its handler returns. Empty outside the data-arrival handler and at
  // a second call within it.
  virtual ChunkBuffer& getData() = 0;

  // While paused, the element reads nothing and raises no data-arrival
  // event: received bytes stay with the operating system, whose flow
  // control holds the peer back once its buffers are full. The end or a
  // failure of the connection is raised only once reading resumes. The setting outlasts a close and
  // holds for later connections.
  virtual void setReadingPaused(bool paused) = 0;
  virtual bool readingPaused() const = 0;

  // While gated, the element reads nothing either, but tells when something
  // waits to be read (bytes, the end of the stream or a failure): it raises
  // the data-waiting event, once a gating, and reads once the gate opens.
  // So the core can make ready what a chunk needs before it takes the
  // chunk from the kernel. The gate, like the pause, outlasts a close.
  virtual void setReadingGated(bool gated) = 0;
};

// The socket array: makes the element of a link index, wired to the sink.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  virtual std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents& events) = 0;
};

}  // namespace drennik
