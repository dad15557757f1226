#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_loop.h"

namespace drennik::fakes {

// The real Asio loop for pending events, with timers that tick only when the
// test says so: for the tests on real sockets that count ticks exactly.
class ManualTimerLoop : public EventLoop {
 public:
  explicit ManualTimerLoop(asio::io_context& io) : inner_(io) {}
  void runPendingOnce() override { inner_.runPendingOnce(); }
  bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) override {
    return inner_.runEventsUntil(done, bound);
  }
  void post(std::function<void()> task) override { inner_.post(std::move(task)); }
  void quit() override { inner_.quit(); }
  std::unique_ptr<Timer> createTimer(TickHandler onTick) override {
    auto timer = std::make_unique<FakeTimer>(std::move(onTick));
    timers.push_back(timer.get());
    return timer;
  }

  std::vector<FakeTimer*> timers;  // in order of creation

 private:
  asio_platform::AsioEventLoop inner_;
};

}  // namespace drennik::fakes
