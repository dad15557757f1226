#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace drennik::asio_platform {

// Host-name lookups on a small pool of threads of their own, so that a name
// whose DNS server never answers holds up one thread, not every link. The
// threads start on demand, up to the bound, and outlive the pool when a
// lookup holds them: a lookup cannot be interrupted, and the program must
// not wait for one to end. The idle ones end with the pool.
class NameLookups {
 public:
  using Results = asio::ip::tcp::resolver::results_type;
  // Looks up `host` for the numeric `service`; called on a pool thread, so
  // it must be safe to call from several threads at once.
  using Resolve = std::function<asio::error_code(const std::string& host,
                                                 const std::string& service, Results& results)>;
  // Runs on the io_context's thread with the outcome.
  using Done = std::function<void(const asio::error_code& error, const Results& results)>;

  static constexpr std::size_t kThreads = 16;

  // The system resolver (getaddrinfo), blocking.
  static asio::error_code systemResolve(const std::string& host, const std::string& service,
                                        Results& results);

  class Lookup;

  NameLookups(asio::io_context& io, Resolve resolve = systemResolve,
              std::size_t threads = kThreads);
  // Outcomes not yet delivered are dropped. Waits for the idle threads to
  // end, never for a lookup.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Queues a lookup; `done` runs later on the io_context unless the lookup
  // was abandoned first. `done` may be destroyed on a pool thread, so it
  // must hold nothing that cannot be: the caller keeps what it needs alive
  // and abandons the lookup before letting go of it.
  std::shared_ptr<Lookup> start(const std::string& host, const std::string& service, Done done);

  // Called on the io_context's thread: `done` will not run.
  static void abandon(Lookup& lookup);

 private:
  struct State;
  struct Worker;
  // The body of a pool thread: takes lookups until the pool goes.
  static void work(const std::shared_ptr<State>& state, Worker* worker);

  std::shared_ptr<State> state_;
};

}  // namespace drennik::asio_platform
