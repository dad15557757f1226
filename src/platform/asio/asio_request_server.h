#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "platform/asio/event_thread.h"

namespace drennik::asio_platform {

// The server of EventThread::serveRequests on the io_context: accepts on a
// listening local stream socket, reads one request of each connection, and
// writes the answer back, all asynchronously. A connection that has not
// been answered within kConnectionTime is dropped.
class RequestServer {
 public:
  static constexpr int kConnectionSeconds = 30;
  static constexpr std::size_t kMaxRequest = 256;

  // Takes over the listening socket; throws when the platform has no local
  // stream sockets or the socket cannot be adopted.
  RequestServer(asio::io_context& io, int listeningSocket, EventThread::Answer answer);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drennik::asio_platform
