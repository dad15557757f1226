#include "platform/asio/asio_event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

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

TEST(AsioEventLoop, ATaskPostedInsideAPassWaitsForTheHandlerThatAskedForIt) {
  // A chain of tasks, each posting the next, as the slices of a long step
  // do: a handler's pass runs the one waiting, not the whole chain.
  asio::io_context io(1);
  // As in the program: a pass that empties the queue must not stop the loop.
  auto guard = asio::make_work_guard(io);
  AsioEventLoop loop(io);
  int ran = 0;
  std::function<void()> step = [&] {
    if (++ran < 10) loop.post(step);
  };
  int ranInsideThePass = -1;
  asio::post(io, [&] {
    loop.post(step);
    loop.runPendingOnce();
    ranInsideThePass = ran;
  });
  io.run_for(100ms);
  EXPECT_EQ(ranInsideThePass, 1);
  EXPECT_EQ(ran, 10);
}

TEST(AsioEventLoop, APassRunsTheHandlersReadyAtItsStartNotThoseTheyQueue) {
  // A link that floods queues its next read from each read, on the
  // io_context itself: in a keep-alive's pass it reads once, so that the
  // pass returns to the link that asked for it.
  asio::io_context io(1);
  AsioEventLoop loop(io);
  int reads = 0;
  std::function<void()> read = [&] {
    if (++reads < 10) asio::post(io, read);
  };
  bool otherRan = false;
  int readsInsideThePass = -1;
  asio::post(io, [&] {
    asio::post(io, read);
    asio::post(io, [&] { otherRan = true; });
    loop.runPendingOnce();
    readsInsideThePass = reads;
  });
  io.run_for(100ms);
  EXPECT_EQ(readsInsideThePass, 1);
  EXPECT_TRUE(otherRan);
  EXPECT_EQ(reads, 10) << "the flood goes on after the pass";
}

TEST(AsioEventLoop, AnIoContextDestroyedRightAfterAPassDoesNotWaitForItsWork) {
  // The pass counts work until a handler queued after it: an io_context
  // that is destroyed before that handler ran (a test's end, the service's
  // last pass) must not wait for it, which Windows' shutdown would do.
  bool passRan = false;
  {
    asio::io_context io(1);
    AsioEventLoop loop(io);
    asio::post(io, [&] {
      asio::post(io, [] {});
      loop.runPendingOnce();
      passRan = true;
    });
    io.run_one();
  }
  EXPECT_TRUE(passRan);
}

// Lower bounds on the time between ticks: a loaded machine makes ticks late,
// never early, so the test holds under load.
// The shutdown's drain runs nested in the handler of the stop: it must see
// the events that come later, and the work that handler queued before.
TEST(AsioEventLoop, RunEventsUntilWaitsForLaterEventsNestedInTheCaller) {
  asio::io_context io(1);
  AsioEventLoop loop(io);
  asio::steady_timer later(io);
  bool queuedByTheCaller = false;
  bool timerFired = false;
  bool held = false;
  bool drained = false;
  asio::post(io, [&] {
    asio::post(io, [&] { queuedByTheCaller = true; });
    later.expires_after(50ms);
    later.async_wait([&](const asio::error_code&) {
      timerFired = true;
      loop.post([&] { held = true; });
    });
    drained = loop.runEventsUntil([&] { return queuedByTheCaller && timerFired; }, 2s);
    EXPECT_FALSE(held) << "a task posted meanwhile waits for the caller";
    loop.quit();
  });
  const auto began = std::chrono::steady_clock::now();
  loop.run();
  EXPECT_TRUE(drained);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  io.restart();
  io.poll();
  EXPECT_TRUE(held);
}

TEST(AsioEventLoop, RunEventsUntilEndsAtTheBoundOrAtOnceOnceTheLoopQuits) {
  asio::io_context io(1);
  AsioEventLoop loop(io);
  // Nothing to wait for at all: the bound still holds, and the io_context
  // is not left stopped.
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.runEventsUntil([] { return false; }, 150ms));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 1s);
  EXPECT_FALSE(io.stopped());

  bool drained = true;
  asio::post(io, [&] {
    loop.quit();
    drained = loop.runEventsUntil([] { return false; }, 5s);
  });
  began = std::chrono::steady_clock::now();
  loop.run();
  EXPECT_FALSE(drained);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST(AsioTimer, TicksOncePerPeriodWhileEnabledAndNeverReplaysMissedTicks) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = 40ms;
  asio::io_context io(1);
  AsioEventLoop loop(io, kPeriod);
  std::vector<Clock::time_point> ticks;
  // The third tick holds the thread for three and a half periods.
  auto timer = loop.createTimer([&] {
    ticks.push_back(Clock::now());
    if (ticks.size() == 3) std::this_thread::sleep_for(kPeriod * 7 / 2);
  });
  EXPECT_FALSE(timer->enabled());
  const auto enabled = Clock::now();
  timer->setEnabled(true);
  EXPECT_TRUE(timer->enabled());
  const auto runUntilTicks = [&](std::size_t count) {
    while (ticks.size() < count && io.run_one_for(5s) > 0) {
    }
    return ticks.size() == count;
  };
  ASSERT_TRUE(runUntilTicks(3));
  for (std::size_t n = 0; n < ticks.size(); ++n) {
    EXPECT_GE(ticks[n] - enabled, (n + 1) * kPeriod) << "tick " << n + 1 << " came early";
  }
  // Loose: it only shows that the period is the one given, not a second.
  EXPECT_LT(ticks[2] - enabled, 20 * kPeriod);

  // After the long tick: one late tick at once, the next a period after
  // it, not a burst. A replayed tick would come at once; the margin is for
  // the thread losing the CPU between the late tick's look at the clock
  // and its stamp here, which a loaded machine has shown to last 3.6 ms.
  ASSERT_TRUE(runUntilTicks(5));
  EXPECT_GE(ticks[4] - ticks[3], kPeriod / 2);

  timer->setEnabled(false);
  EXPECT_FALSE(timer->enabled());
  io.run_for(3 * kPeriod);
  EXPECT_EQ(ticks.size(), 5U);
}

}  // namespace
}  // namespace drennik::asio_platform
