#pragma once

// One connection of a control channel, whatever carries it (a local stream
// socket, a named pipe): the client sends one request, a line (or what
// comes before it ends its side), the answer is written back and the
// connection closed. Shared by the transports so that every system frames
// and bounds requests alike.

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/asio/event_thread.h"

namespace drennik::asio_platform {

// The bounds of every control channel.
struct RequestLimits {
  // A connection that makes no progress this long is dropped.
  static constexpr int kIdleSeconds = 5;
  // Served at once; the others wait for one to end.
  static constexpr int kMaxConnections = 16;
  // A longer request is no request.
  static constexpr std::size_t kMaxRequest = 256;
};

// Whether a read that ended with `error` ended with the client's side of
// the connection: a pipe's client that closes reads as a broken pipe.
inline bool endOfRequest(const asio::error_code& error) {
#ifdef _WIN32
  if (error.value() == ERROR_BROKEN_PIPE &&
      error.category() == asio::error::get_system_category()) {
    return true;
  }
#endif
  return error == asio::error::eof;
}

// Read the request, answer, write, close. The handlers hold the session
// alive; the timer ends a connection that stands idle. `ended` runs when
// the last handler lets go of the session, after the connection closed.
template <class Stream>
class RequestSession : public std::enable_shared_from_this<RequestSession<Stream>> {
 public:
  using SteadyClock = std::chrono::steady_clock;

  RequestSession(Stream stream, std::shared_ptr<EventThread::Answer> answer,
                 std::function<void()> ended)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        answer_(std::move(answer)),
        ended_(std::move(ended)) {}
  ~RequestSession() {
    // Closed first, so that whoever counts the connections may open one
    // more at once.
    asio::error_code ignored;
    stream_.close(ignored);
    ended_();
  }
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  void start() {
    touch();
    watchIdle();
    auto self = this->shared_from_this();
    asio::async_read_until(stream_, asio::dynamic_buffer(request_, RequestLimits::kMaxRequest),
                           '\n', [self](const asio::error_code& error, std::size_t) {
                             // Dropped meanwhile: a pipe closed here may read as
                             // broken rather than aborted.
                             if (self->closed_) return;
                             // The client ended its side after the request.
                             if (error && !endOfRequest(error)) return self->close();
                             self->answer();
                           });
  }

 private:
  void touch() {
    deadline_ = SteadyClock::now() + std::chrono::seconds(RequestLimits::kIdleSeconds);
  }

  // One wait to the deadline, again when the connection moved meanwhile.
  void watchIdle() {
    auto self = this->shared_from_this();
    timer_.expires_at(deadline_);
    timer_.async_wait([self](const asio::error_code&) {
      if (self->closed_) return;
      if (self->deadline_ <= SteadyClock::now()) return self->close();
      self->watchIdle();
    });
  }

  void answer() {
    touch();
    const auto newline = request_.find('\n');
    if (newline != std::string::npos) request_.erase(newline);
    try {
      reply_ = (*answer_)(request_);
    } catch (const std::exception& failure) {
      reply_ = std::string("error: ") + failure.what() + "\n";
    }
    writeSome();
  }

  // Piece by piece, so that a client reading a large reply slowly counts
  // as busy and one that stopped reading as idle.
  void writeSome() {
    if (written_ == reply_.size()) return close();
    auto self = this->shared_from_this();
    stream_.async_write_some(asio::buffer(reply_.data() + written_, reply_.size() - written_),
                             [self](const asio::error_code& error, std::size_t n) {
                               if (error) return self->close();
                               self->written_ += n;
                               self->touch();
                               self->writeSome();
                             });
  }

  void close() {
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    stream_.close(ignored);
  }

  Stream stream_;
  asio::steady_timer timer_;
  std::shared_ptr<EventThread::Answer> answer_;
  std::function<void()> ended_;
  SteadyClock::time_point deadline_{};
  bool closed_ = false;
  std::string request_;
  std::string reply_;
  std::size_t written_ = 0;
};

}  // namespace drennik::asio_platform
