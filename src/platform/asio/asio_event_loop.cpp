#include "platform/asio/asio_event_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace drennik::asio_platform {

namespace {

// A periodic timer on the io_context. Each tick is scheduled a period after
// the previous deadline; when the loop was busy past a deadline the next one
// is a period from now, so late ticks are not replayed as a burst.
class AsioTimer : public Timer {
 public:
  AsioTimer(asio::io_context& io, std::chrono::milliseconds period, TickHandler onTick)
      : timer_(io),
        period_(period),
        onTick_(std::move(onTick)),
        alive_(std::make_shared<bool>(true)) {}
  ~AsioTimer() override { *alive_ = false; }

  void setEnabled(bool enabled) override {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    ++generation_;
    timer_.cancel();
    if (enabled_) {
      deadline_ = std::chrono::steady_clock::now() + period_;
      arm();
    }
  }

  bool enabled() const override { return enabled_; }

 private:
  void arm() {
    timer_.expires_at(deadline_);
    timer_.async_wait(
        [this, alive = alive_, generation = generation_](const asio::error_code& error) {
          if (!*alive || error || !enabled_ || generation != generation_) return;
          const auto now = std::chrono::steady_clock::now();
          deadline_ += period_;
          if (deadline_ <= now) deadline_ = now + period_;
          arm();
          onTick_();
        });
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  TickHandler onTick_;
  std::shared_ptr<bool> alive_;
  std::chrono::steady_clock::time_point deadline_;
  bool enabled_ = false;
  unsigned generation_ = 0;
};

}  // namespace

// The pass ends at a mark queued behind the handlers that are ready now.
// Handlers queued during the pass come after it: a link that floods and
// waits for its own socket posts its next read from each read, and a pass
// that ran those too would read that link again and again while the link
// that asked for the pass (at a keep-alive) could not be read at all, for
// up to the handler bound. So a flooding link takes one read per pass, and
// the other links theirs between. A mark whose pass ended at the bound runs
// later and does nothing.
void AsioEventLoop::runPendingOnce() {
  if (nesting_ >= kMaxNesting) return;
  const Level level(*this);
  const auto reached = std::make_shared<bool>(false);
  asio::post(io_, [reached] { *reached = true; });
  // Asio counts the handlers that the running handler queued (the mark
  // among them) as work only once that handler returns, but counts each
  // done as the pass runs it: the count could reach zero, and stop the
  // io_context, with work left. So each handler the pass may run is
  // counted once more, until a handler queued after the pass has run or
  // been dropped: an io_context destroyed with that handler still queued
  // must see the count fall, or Windows' shutdown waits for it for ever.
  struct CountedWork {
    explicit CountedWork(asio::io_context::executor_type executor)
        : executor(std::move(executor)) {}
    CountedWork(const CountedWork&) = delete;
    CountedWork& operator=(const CountedWork&) = delete;
    ~CountedWork() {
      for (int counted = 0; counted < count; ++counted) executor.on_work_finished();
    }
    asio::io_context::executor_type executor;
    int count = 0;
  };
  const auto work = std::make_shared<CountedWork>(io_.get_executor());
  while (work->count < kMaxHandlersPerPass && !*reached) {
    work->executor.on_work_started();
    ++work->count;
    if (io_.poll_one() == 0) break;
  }
  asio::post(io_, [work] {});
}

bool AsioEventLoop::runEventsUntil(const std::function<bool()>& done,
                                   std::chrono::milliseconds bound) {
  if (done() || quitting_) return done();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const bool nested = io_.get_executor().running_in_this_thread();
  // Outside a run of the loop, an io_context that ran out of work is
  // stopped, and may be run afresh.
  if (io_.stopped() && !nested) io_.restart();
  {
    const Level level(*this);
    // Without a guard an io_context with nothing left to wait for would
    // stop itself, and the outer loop with it.
    const auto guard = asio::make_work_guard(io_);
    while (!done()) {
      if (io_.stopped() || std::chrono::steady_clock::now() >= deadline) break;
      // The poll first: it takes over the handlers queued by the caller's
      // own handler, which a blocking run nested in it would not see.
      if (io_.poll_one() == 0) io_.run_one_until(deadline);
    }
  }
  // The guard's end stops an io_context left with no work; only quit may.
  if (io_.stopped() && !quitting_ && !nested) io_.restart();
  return done();
}

// A task posted inside a pass runs after the handler that asked for the
// pass: else a task that posts its successor (a finalisation slice) would
// run its whole chain inside that pass, and the handler and its link would
// wait for all of it.
void AsioEventLoop::post(std::function<void()> task) {
  if (nesting_ > 0) {
    heldTasks_.push_back(std::move(task));
    return;
  }
  asio::post(io_, std::move(task));
}

void AsioEventLoop::releaseHeldTasks() {
  for (auto& task : std::exchange(heldTasks_, {})) asio::post(io_, std::move(task));
}

void AsioEventLoop::quit() {
  quitting_ = true;
  io_.stop();
}

std::unique_ptr<Timer> AsioEventLoop::createTimer(TickHandler onTick) {
  return std::make_unique<AsioTimer>(io_, tickPeriod_, std::move(onTick));
}

void AsioEventLoop::run() {
  // Work guard: the loop lives on until quit, even with nothing pending.
  auto guard = asio::make_work_guard(io_);
  io_.run();
}

}  // namespace drennik::asio_platform
