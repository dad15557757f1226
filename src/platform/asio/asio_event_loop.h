#pragma once

#include <asio/io_context.hpp>

#include "platform/event_loop.h"

namespace drennik::asio_platform {

// EventLoop on one io_context run by one thread (concurrency hint 1).
class AsioEventLoop : public EventLoop {
 public:
  explicit AsioEventLoop(asio::io_context& io) : io_(io) {}

  // A nested poll() of the io_context.
  void runPendingOnce() override;
  void quit() override;
  std::unique_ptr<Timer> createTimer(TickHandler onTick) override;

  // Runs the loop until quit.
  void run();

  asio::io_context& context() { return io_; }

 private:
  asio::io_context& io_;
};

}  // namespace drennik::asio_platform
