#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "platform/asio/event_thread.h"
#include "platform/asio/request_session.h"

namespace drennik::asio_platform {

// The server of EventThread::serveRequests on the io_context: accepts on a
// listening local stream socket, reads one request of each connection, and
// writes the answer back, all asynchronously. A connection that makes no
// progress for kIdleSeconds is dropped; at most kMaxConnections are served
// at once, the others wait in the listening socket's backlog.
//
// With no descriptor left, an accept fails at once as long as the client
// waits: retried at once, it would spin the event thread. The server keeps
// a spare descriptor, lets go of it to take such a client and closes the
// client unanswered, then takes the spare again; when that fails too it
// stops accepting for kRetryMilliseconds.
class RequestServer {
 public:
  static constexpr int kIdleSeconds = RequestLimits::kIdleSeconds;
  static constexpr int kMaxConnections = RequestLimits::kMaxConnections;
  static constexpr int kRetryMilliseconds = 250;
  static constexpr std::size_t kMaxRequest = RequestLimits::kMaxRequest;

  // Takes over the listening socket; throws when the platform has no local
  // stream sockets or the socket cannot be adopted. Serves without a spare
  // when none can be had now.
  RequestServer(asio::io_context& io, int listeningSocket, EventThread::Answer answer);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drennik::asio_platform
