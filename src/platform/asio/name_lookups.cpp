#include "platform/asio/name_lookups.h"

#include <asio/detail/socket_ops.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace drennik::asio_platform {

class NameLookups::Lookup {
 public:
  Lookup(std::string host, std::string service, Done done)
      : host_(std::move(host)), service_(std::move(service)), done_(std::move(done)) {}

  std::string host_;
  std::string service_;
  Done done_;
  std::atomic<bool> abandoned_{false};
  asio::error_code error_;
  Results results_;
};

// A pool thread, and whether a lookup holds it.
struct NameLookups::Worker {
  std::thread thread;
  bool busy = false;
};

// Shared by the pool and its threads; `io` is cleared when the pool goes,
// after which nothing is posted any more.
struct NameLookups::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<Lookup>> queue;
  std::list<Worker> workers;
  asio::io_context* io = nullptr;
  Resolve resolve;
  std::size_t maxThreads = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

asio::error_code NameLookups::systemResolve(const std::string& host, const std::string& service,
                                            Results& results) {
  // getaddrinfo itself rather than a resolver, which needs an io_context: a
  // lookup that outlasts its pool ends its thread while the process may be
  // ending, and must then touch nothing of Asio's that the end has torn down
  // (an io_context kept per thread was destroyed there, and crashed).
  asio::detail::addrinfo_type hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = asio::ip::tcp::resolver::numeric_service;
  asio::detail::addrinfo_type* found = nullptr;
  asio::error_code error;
  asio::detail::socket_ops::getaddrinfo(host.c_str(), service.c_str(), hints, &found, error);
  if (!error) results = Results::create(found, host, service);
  asio::detail::socket_ops::freeaddrinfo(found);
  return error;
}

NameLookups::NameLookups(asio::io_context& io, Resolve resolve, std::size_t threads)
    : state_(std::make_shared<State>()) {
  state_->io = &io;
  state_->resolve = std::move(resolve);
  state_->maxThreads = threads == 0 ? 1 : threads;
}

// An idle thread ends at once and is joined, so that none is still ending
// when the process does (the C runtime of mingw-w64 can deadlock on a
// thread that ends during the process's own end).
NameLookups::~NameLookups() {
  std::vector<std::thread> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->io = nullptr;
    state_->queue.clear();
    for (Worker& worker : state_->workers) {
      if (worker.busy) {
        worker.thread.detach();
      } else {
        idle.push_back(std::move(worker.thread));
      }
    }
    state_->ready.notify_all();
  }
  for (std::thread& thread : idle) thread.join();
}

std::shared_ptr<NameLookups::Lookup> NameLookups::start(const std::string& host,
                                                        const std::string& service, Done done) {
  auto lookup = std::make_shared<Lookup>(host, service, std::move(done));
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->queue.push_back(lookup);
  // A woken thread counts as idle until it runs: more threads rather than
  // fewer while the queue is longer than the idle count.
  if (state_->idle < state_->queue.size() && state_->threads < state_->maxThreads) {
    ++state_->threads;
    Worker& worker = state_->workers.emplace_back();
    worker.thread = std::thread(&NameLookups::work, state_, &worker);
  }
  state_->ready.notify_one();
  return lookup;
}

void NameLookups::abandon(Lookup& lookup) { lookup.abandoned_ = true; }

void NameLookups::work(const std::shared_ptr<State>& state, Worker* worker) {
  for (;;) {
    std::shared_ptr<NameLookups::Lookup> lookup;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      ++state->idle;
      state->ready.wait(lock, [&] { return state->io == nullptr || !state->queue.empty(); });
      --state->idle;
      if (state->io == nullptr) {
        --state->threads;
        return;
      }
      lookup = std::move(state->queue.front());
      state->queue.pop_front();
      worker->busy = true;
    }
    if (!lookup->abandoned_) {
      lookup->error_ = state->resolve(lookup->host_, lookup->service_, lookup->results_);
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    worker->busy = false;
    if (state->io == nullptr || lookup->abandoned_) continue;
    asio::post(*state->io, [lookup] {
      if (!lookup->abandoned_) lookup->done_(lookup->error_, lookup->results_);
    });
  }
}

}  // namespace drennik::asio_platform
