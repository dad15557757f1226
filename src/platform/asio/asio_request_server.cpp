#include "platform/asio/asio_request_server.h"

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/asio/request_session.h"

#if defined(ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
#include <asio/local/stream_protocol.hpp>
#define DRENNIK_LOCAL_SOCKETS 1
#endif

namespace drennik::asio_platform {

#if DRENNIK_LOCAL_SOCKETS

namespace {

using Protocol = asio::local::stream_protocol;

using Session = RequestSession<Protocol::socket>;

bool outOfDescriptors(const asio::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == asio::error_code(ENFILE, asio::error::get_system_category()) ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

}  // namespace

struct RequestServer::State {
  State(asio::io_context& io, std::shared_ptr<EventThread::Answer> onRequest)
      : acceptor(io), spare(io), retry(io), answer(std::move(onRequest)) {}

  void takeSpare() {
    asio::error_code ignored;
    spare.open(Protocol(), ignored);
  }

  // One accept or wait armed at a time; none while kMaxConnections are
  // served.
  void accept() {
    if (armed || sessions >= kMaxConnections) return;
    if (!spare.is_open()) takeSpare();
    armed = true;
    acceptor.async_accept(
        [this, alive = alive](const asio::error_code& error, Protocol::socket socket) {
          if (!*alive) return;
          armed = false;
          if (error == asio::error::operation_aborted) return;
          if (!error) {
            serve(std::move(socket));
          } else if (outOfDescriptors(error)) {
            return acceptStarved();
          } else if (error != asio::error::connection_aborted) {
            // An error that a retry at once would meet again.
            return pause();
          }
          accept();
        });
  }

  // Linux fails an accept for want of a descriptor before it looks for a
  // client: armed again, it would fail at once, again and again. Without
  // descriptors the server waits for a client to arrive instead, and takes
  // each one that waits with the spare, until one is accepted as usual.
  void acceptStarved() {
    for (;;) {
      Protocol::socket client(acceptor.get_executor());
      asio::error_code error;
      acceptor.accept(client, error);  // non-blocking
      if (!error) {
        serve(std::move(client));
        return accept();
      }
      if (error == asio::error::would_block || error == asio::error::try_again) {
        return waitForClient();
      }
      if (error == asio::error::connection_aborted) continue;
      if (!outOfDescriptors(error) || !spare.is_open()) return pause();
      const asio::error_code shed = shedClient();
      if (shed == asio::error::would_block || shed == asio::error::try_again) {
        return waitForClient();
      }
      // Another thread took the spare's descriptor first.
      if (shed && shed != asio::error::connection_aborted) return pause();
    }
  }

  void waitForClient() {
    armed = true;
    acceptor.async_wait(Protocol::acceptor::wait_read,
                        [this, alive = alive](const asio::error_code& error) {
                          if (!*alive) return;
                          armed = false;
                          if (error == asio::error::operation_aborted) return;
                          if (error) return pause();
                          acceptStarved();
                        });
  }

  // Lets go of the spare to take the client that waits, closes it
  // unanswered, and takes the spare again (when it can). The accept's
  // result.
  asio::error_code shedClient() {
    asio::error_code ignored;
    spare.close(ignored);
    Protocol::socket client(acceptor.get_executor());
    asio::error_code error;
    acceptor.accept(client, error);
    client.close(ignored);
    takeSpare();
    return error;
  }

  void pause() {
    armed = true;
    retry.expires_after(std::chrono::milliseconds(kRetryMilliseconds));
    retry.async_wait([this, alive = alive](const asio::error_code& error) {
      if (!*alive || error) return;
      armed = false;
      if (!spare.is_open()) takeSpare();
      acceptStarved();
    });
  }

  void serve(Protocol::socket socket) {
    ++sessions;
    std::make_shared<Session>(std::move(socket), answer, [this, alive = alive] {
      if (!*alive) return;
      --sessions;
      accept();
    })->start();
  }

  Protocol::acceptor acceptor;
  Protocol::socket spare;
  asio::steady_timer retry;
  std::shared_ptr<EventThread::Answer> answer;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool armed = false;  // an accept, a wait for a client or a pause is under way
  int sessions = 0;
};

RequestServer::RequestServer(asio::io_context& io, int listeningSocket, EventThread::Answer answer)
    : state_(
          std::make_shared<State>(io, std::make_shared<EventThread::Answer>(std::move(answer)))) {
  asio::error_code error;
  state_->acceptor.assign(Protocol(), listeningSocket, error);
  if (!error) state_->acceptor.non_blocking(true, error);
  if (error) throw std::runtime_error("cannot serve the control socket: " + error.message());
  state_->takeSpare();
  state_->accept();
}

RequestServer::~RequestServer() {
  *state_->alive = false;
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  state_->spare.close(ignored);
}

#else

struct RequestServer::State {};

RequestServer::RequestServer(asio::io_context&, int, EventThread::Answer) {
  throw std::runtime_error("local stream sockets are not available on this platform");
}

RequestServer::~RequestServer() = default;

#endif

}  // namespace drennik::asio_platform
