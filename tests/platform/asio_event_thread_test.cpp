/*
 * Checks that posted tasks and signal handlers wait until the test's own thread runs the
 * io_context, rather than running inside post() or std::raise().
 */
#include "platform/asio/asio_event_thread.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <vector>

namespace drennik::asio_platform {
namespace {

using namespace std::chrono_literals;

TEST(AsioEventThread, PostedTasksRunOnTheLoopInOrder) {
  asio::io_context io(1);
  AsioEventThread thread(io);
  std::vector<int> order;
  thread.post([&] { order.push_back(1); });
  thread.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  io.run_for(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(AsioEventThread, EverySignalArrivalRunsTheHandlerOnTheLoop) {
  asio::io_context io(1);
  AsioEventThread thread(io);
  int arrivals = 0;
  thread.onSignals({SIGINT, SIGTERM}, [&] {
    ++arrivals;
    io.stop();
  });
  std::raise(SIGINT);
  EXPECT_EQ(arrivals, 0);  // not inside the signal handler
  io.run_for(2s);
  // The handler's stop() would make the next run_for return at once, leaving arrivals at 1.
  io.restart();
  EXPECT_EQ(arrivals, 1);
  // Raised without a second onSignals call, so the first registration must outlast one arrival.
  std::raise(SIGTERM);
  io.run_for(2s);
  EXPECT_EQ(arrivals, 2);
}

}  // namespace
}  // namespace drennik::asio_platform
