#include "platform/asio/asio_request_server.h"

#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#if defined(ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
#include <asio/local/stream_protocol.hpp>
#define DRENNIK_LOCAL_SOCKETS 1
#endif

namespace drennik::asio_platform {

#if DRENNIK_LOCAL_SOCKETS

namespace {

using Protocol = asio::local::stream_protocol;

// One connection: read the request, answer, write, close. The handlers hold
// the session alive; the timer ends a connection that takes too long.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Protocol::socket socket, std::shared_ptr<EventThread::Answer> answer)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), answer_(std::move(answer)) {}

  void start() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(RequestServer::kConnectionSeconds));
    timer_.async_wait([self](const asio::error_code& error) {
      if (!error) self->close();
    });
    asio::async_read_until(socket_, asio::dynamic_buffer(request_, RequestServer::kMaxRequest),
                           '\n', [self](const asio::error_code& error, std::size_t) {
                             // End of file: the client shut its side after the request.
                             if (error && error != asio::error::eof) return self->close();
                             self->answer();
                           });
  }

 private:
  void answer() {
    const auto newline = request_.find('\n');
    if (newline != std::string::npos) request_.erase(newline);
    try {
      reply_ = (*answer_)(request_);
    } catch (const std::exception& failure) {
      reply_ = std::string("error: ") + failure.what() + "\n";
    }
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(reply_),
                      [self](const asio::error_code&, std::size_t) { self->close(); });
  }

  void close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  Protocol::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<EventThread::Answer> answer_;
  std::string request_;
  std::string reply_;
};

}  // namespace

struct RequestServer::State {
  State(asio::io_context& io, std::shared_ptr<EventThread::Answer> onRequest)
      : acceptor(io), answer(std::move(onRequest)) {}

  void accept() {
    acceptor.async_accept(
        [this, alive = alive](const asio::error_code& error, Protocol::socket socket) {
          if (!*alive) return;
          if (!error) std::make_shared<Session>(std::move(socket), answer)->start();
          // A failed accept (no descriptor left) is retried with the next client.
          if (error != asio::error::operation_aborted) accept();
        });
  }

  Protocol::acceptor acceptor;
  std::shared_ptr<EventThread::Answer> answer;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

RequestServer::RequestServer(asio::io_context& io, int listeningSocket, EventThread::Answer answer)
    : state_(
          std::make_shared<State>(io, std::make_shared<EventThread::Answer>(std::move(answer)))) {
  asio::error_code error;
  state_->acceptor.assign(Protocol(), listeningSocket, error);
  if (error) throw std::runtime_error("cannot serve the control socket: " + error.message());
  state_->accept();
}

RequestServer::~RequestServer() {
  *state_->alive = false;
  asio::error_code ignored;
  state_->acceptor.close(ignored);
}

#else

struct RequestServer::State {};

RequestServer::RequestServer(asio::io_context&, int, EventThread::Answer) {
  throw std::runtime_error("local stream sockets are not available on this platform");
}

RequestServer::~RequestServer() = default;

#endif

}  // namespace drennik::asio_platform
