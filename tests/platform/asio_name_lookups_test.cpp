#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/asio/name_lookups.h"
#include "support/run_until.h"

namespace drennik::asio_platform {
namespace {

using namespace std::chrono_literals;

// What the lookup threads share with the test, which they may outlive.
struct Lookups {
  std::mutex mutex;
  std::condition_variable changed;  // never signalled: the slow lookup never ends
  std::atomic<int> threadsEnded{0};
};

// Counts the end of every thread that made a lookup.
struct ThreadEnd {
  std::shared_ptr<Lookups> shared;
  ~ThreadEnd() {
    if (shared) ++shared->threadsEnded;
  }
};

// The system's own lookup: a name gives its addresses with the port asked
// for, and a name that cannot exist gives an error and no address.
TEST(NameLookups, TheSystemLookupGivesTheAddressesOfANameOrAnError) {
  NameLookups::Results results;
  ASSERT_FALSE(NameLookups::systemResolve("localhost", "1201", results));
  ASSERT_FALSE(results.empty());
  for (const auto& entry : results) {
    EXPECT_TRUE(entry.endpoint().address().is_loopback()) << entry.endpoint().address();
    EXPECT_EQ(entry.endpoint().port(), 1201);
    EXPECT_EQ(entry.host_name(), "localhost");
  }

  NameLookups::Results none;
  EXPECT_TRUE(NameLookups::systemResolve("no-such-host.invalid", "1201", none));
  EXPECT_TRUE(none.empty());
}

// A pool that went while one of its threads was idle and another waited on
// a lookup that never ended: the idle one must be gone with the pool (a
// thread still ending when the process ends can hang the end on Windows),
// the other must not hold the pool's end up.
TEST(NameLookups, ThePoolEndsWithItsIdleThreadsAndWithoutWaitingForALookup) {
  auto shared = std::make_shared<Lookups>();
  asio::io_context io(1);
  auto pool = std::make_unique<NameLookups>(
      io,
      [shared](const std::string& host, const std::string&, NameLookups::Results&) {
        thread_local ThreadEnd end;
        end.shared = shared;
        if (host == "slow.test") {
          std::unique_lock<std::mutex> lock(shared->mutex);
          shared->changed.wait(lock, [] { return false; });
        }
        return asio::error_code(asio::error::host_not_found);
      },
      2);
  bool fastDone = false;
  const auto slow = pool->start("slow.test", "1", [](const auto&, const auto&) {});
  const auto fast =
      pool->start("fast.test", "1", [&](const auto&, const auto&) { fastDone = true; });
  ASSERT_TRUE(support::runUntil(io, [&] { return fastDone; }));

  const auto before = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "waited for the lookup";
  // Joined, the idle thread has ended; under mingw-w64 its thread_local
  // destructors may still be running in the thread's last moments when the
  // join returns, so their count is awaited briefly.
  const auto joined = std::chrono::steady_clock::now();
  while (shared->threadsEnded == 0 && std::chrono::steady_clock::now() - joined < 1s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(shared->threadsEnded, 1) << "the idle thread is gone with the pool";
  // The lookup keeps its thread until the process ends, as one whose DNS
  // server never answers would.
}

}  // namespace
}  // namespace drennik::asio_platform
