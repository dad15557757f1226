#include "platform/asio/asio_event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <thread>

namespace drennik::asio_platform {
namespace {

using namespace std::chrono_literals;

TEST(AsioEventLoop, RunPendingOnceRunsReadyHandlersNestedInTheCaller) {
  asio::io_context io(1);
  AsioEventLoop loop(io);
  std::vector<int> order;
  asio::post(io, [&] {
    order.push_back(1);
    asio::post(io, [&] { order.push_back(2); });
    loop.runPendingOnce();
    order.push_back(3);
  });
  io.run_for(100ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AsioEventLoop, NestedPassesAreBoundedAndNoEventIsLost) {
  // Each handler asks for a pass, as a connected handler does: a chain of
  // thousands must neither overflow the stack nor drop a handler.
  asio::io_context io(1);
  AsioEventLoop loop(io);
  constexpr int kHandlers = 20000;
  int ran = 0;
  int depth = 0;
  int deepest = 0;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(io, [&] {
      ++ran;
      deepest = std::max(deepest, ++depth);
      loop.runPendingOnce();
      --depth;
    });
  }
  io.run_for(10s);
  EXPECT_EQ(ran, kHandlers);
  EXPECT_EQ(deepest, AsioEventLoop::kMaxNesting + 1);
}

TEST(AsioTimer, TicksOnceASecondWhileEnabledAndNeverReplaysMissedTicks) {
  asio::io_context io(1);
  AsioEventLoop loop(io);
  int ticks = 0;
  auto timer = loop.createTimer([&] { ++ticks; });
  EXPECT_FALSE(timer->enabled());
  timer->setEnabled(true);
  io.run_for(1500ms);
  EXPECT_EQ(ticks, 1);

  // A handler that holds the thread for three periods: one late tick, not
  // a burst of three.
  asio::post(io, [] { std::this_thread::sleep_for(3200ms); });
  io.run_for(3400ms);
  EXPECT_EQ(ticks, 2);

  timer->setEnabled(false);
  io.run_for(1200ms);
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace drennik::asio_platform
