#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/event_loop.h"

namespace drennik::asio_platform {

// EventLoop on one io_context run by one thread (concurrency hint 1).
class AsioEventLoop : public EventLoop {
 public:
  // Passes nest when a handler run by a pass runs a pass of its own. Each
  // level holds a handler's frames on the stack: when thousands of links come
  // up at once, every connected handler would otherwise run the next one
  // inside itself until the stack overflows. A call at the deepest level
  // returns at once; its events run at an outer level.
  static constexpr int kMaxNesting = 8;
  // Handlers run by one pass at most, so that a pass under steady traffic
  // still returns to the handler that asked for it.
  static constexpr int kMaxHandlersPerPass = 1024;

  // `tickPeriod` is the period of every timer made here: a second in the
  // program; tests shorten it so that a timer's behaviour shows in
  // milliseconds.
  explicit AsioEventLoop(asio::io_context& io,
                         std::chrono::milliseconds tickPeriod = std::chrono::seconds(1))
      : io_(io), tickPeriod_(tickPeriod) {}

  // A nested poll of the io_context: the handlers that are ready when it
  // begins, within the two bounds above; those they queue wait for a later
  // pass.
  void runPendingOnce() override;
  // Blocking runs of one handler at a time, up to the bound. It runs at
  // any depth: the shutdown asks for it once, and the handlers it runs keep
  // to the nesting bound in their own passes.
  bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) override;
  // Inside a pass the task is held until the outermost pass is over.
  void post(std::function<void()> task) override;
  void quit() override;
  std::unique_ptr<Timer> createTimer(TickHandler onTick) override;

  // Runs the loop until quit.
  void run();

 private:
  asio::io_context& io_;
  std::chrono::milliseconds tickPeriod_;
  void releaseHeldTasks();
  // One level of nesting while it lives; the outermost releases the tasks
  // held meanwhile.
  class Level {
   public:
    explicit Level(AsioEventLoop& loop) : loop_(loop) { ++loop_.nesting_; }
    ~Level() {
      if (--loop_.nesting_ == 0) loop_.releaseHeldTasks();
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    AsioEventLoop& loop_;
  };

  int nesting_ = 0;
  bool quitting_ = false;  // quit was asked for: nothing waits any more
  std::vector<std::function<void()>> heldTasks_;
};

}  // namespace drennik::asio_platform
