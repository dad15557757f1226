#include "platform/asio/asio_event_thread.h"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <stdexcept>
#include <string>

namespace drennik::asio_platform {

// One signal_set, re-armed after every arrival. The handler may outlive the
// watch in the io_context's queue (cancelled, never run once the loop has
// stopped), so it checks a shared flag before touching the watch.
class AsioEventThread::Watch {
 public:
  Watch(asio::io_context& io, const std::vector<int>& signals, std::function<void()> handler)
      : set_(io), handler_(std::move(handler)), alive_(std::make_shared<bool>(true)) {
    for (const int signal : signals) {
      asio::error_code error;
      set_.add(signal, error);
      if (error) {
        throw std::runtime_error("cannot watch signal " + std::to_string(signal) + ": " +
                                 error.message());
      }
    }
    arm();
  }

  ~Watch() {
    *alive_ = false;
    asio::error_code ignored;
    set_.cancel(ignored);
  }

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  void arm() {
    set_.async_wait([this, alive = alive_](const asio::error_code& error, int /*signal*/) {
      if (!*alive || error) return;
      arm();
      handler_();
    });
  }

  asio::signal_set set_;
  std::function<void()> handler_;
  std::shared_ptr<bool> alive_;
};

AsioEventThread::AsioEventThread(asio::io_context& io) : io_(io) {}

AsioEventThread::~AsioEventThread() = default;

void AsioEventThread::post(std::function<void()> task) { asio::post(io_, std::move(task)); }

void AsioEventThread::onSignals(const std::vector<int>& signals, std::function<void()> handler) {
  watches_.push_back(std::make_unique<Watch>(io_, signals, std::move(handler)));
}

void AsioEventThread::serveRequests(int listeningSocket, Answer answer) {
  servers_.push_back(std::make_unique<RequestServer>(io_, listeningSocket, std::move(answer)));
}

}  // namespace drennik::asio_platform
