#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/asio/event_thread.h"

namespace drennik::fakes {

// An event thread driven by the test: posted tasks wait until the test runs
// them, signals arrive when the test delivers them, request servers are
// recorded. Tasks may be posted from
// any thread, as the OS backends do.
class FakeEventThread : public EventThread {
 public:
  void post(std::function<void()> task) override {
    {
      const std::lock_guard lock(mutex_);
      posted_.push_back(std::move(task));
    }
    changed_.notify_all();
  }
  void onSignals(const std::vector<int>& signals, std::function<void()> handler) override {
    watches.push_back({signals, std::move(handler)});
  }
  void serveRequests(int listeningSocket, Answer answer) override {
    servers.push_back({listeningSocket, std::move(answer)});
  }

  // Runs the posted tasks, also those posted meanwhile; at most `limit`.
  int runPosted(int limit = 100) {
    int ran = 0;
    while (ran < limit) {
      std::function<void()> task;
      {
        const std::lock_guard lock(mutex_);
        if (posted_.empty()) break;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
      ++ran;
    }
    return ran;
  }

  // Waits until a task has been posted; false when none came in `bound`.
  bool waitForPosted(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return !posted_.empty(); });
  }

  std::size_t pendingTasks() {
    const std::lock_guard lock(mutex_);
    return posted_.size();
  }

  // Delivers `signal` to every watch of it; the number of handlers run.
  int deliver(int signal) {
    int ran = 0;
    for (auto& watch : watches) {
      for (const int watched : watch.signals) {
        if (watched == signal) {
          watch.handler();
          ++ran;
        }
      }
    }
    return ran;
  }

  struct Watch {
    std::vector<int> signals;
    std::function<void()> handler;
  };
  struct Server {
    int socket;
    Answer answer;
  };
  std::vector<Watch> watches;
  std::vector<Server> servers;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace drennik::fakes
