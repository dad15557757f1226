#include "platform/asio/http_status_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace drennik::asio_platform {

namespace {

// httplib's own pool queues every accepted connection, without bound: a
// flood of clients would take every descriptor the links need. This one
// takes a connection only while fewer than kMaxConnections are served, and
// otherwise holds the accepting thread, so the others wait unaccepted.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  void enqueue(std::function<void()> task) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A task owns its socket: it is run even when the pool shuts down.
    room_.wait(lock, [this] { return inFlight_ < threads_.size(); });
    ++inFlight_;
    tasks_.push_back(std::move(task));
    work_.notify_one();
  }

  void shutdown() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
      }
      room_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::function<void()>> tasks_;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// httplib's default shares the port (SO_REUSEPORT): a second instance
// would take half of the scrapes. The port is this process's alone; on
// POSIX systems it may still be taken again at once after a restart.
void ownPort(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
#else
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

}  // namespace

struct HttpStatusEndpoint::Server {
  httplib::Server http;
};

HttpStatusEndpoint::HttpStatusEndpoint() = default;

HttpStatusEndpoint::~HttpStatusEndpoint() { stop(); }

void HttpStatusEndpoint::start(const std::string& host, std::uint16_t port,
                               const StatusPages& pages) {
  stop();
  auto server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  http.new_task_queue = [] { return new BoundedPool(kMaxConnections); };
  http.set_keep_alive_timeout(kIdleSeconds);
  http.set_read_timeout(kIdleSeconds, 0);
  http.set_write_timeout(kIdleSeconds, 0);
  http.set_payload_max_length(4096);
  http.set_socket_options(ownPort);
  http.Get("/metrics", [&pages](const httplib::Request&, httplib::Response& response) {
    response.set_content(pages.metrics(), "text/plain; version=0.0.4");
  });
  http.Get("/status", [&pages](const httplib::Request&, httplib::Response& response) {
    response.set_content(pages.status(), "text/plain; charset=utf-8");
  });
  http.Get("/health", [&pages](const httplib::Request&, httplib::Response& response) {
    const std::string problem = pages.healthProblem();
    response.status = problem.empty() ? 200 : 503;
    response.set_content(problem.empty() ? "ok\n" : problem + "\n", "text/plain; charset=utf-8");
  });
  int bound = port;
  if (port == 0) {
    bound = http.bind_to_any_port(host);
  } else if (!http.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                             " (in use, or no address of this machine)");
  }
  server_ = std::move(server);
  port_ = static_cast<std::uint16_t>(bound);
  thread_ = std::thread([&http] { http.listen_after_bind(); });
  // stop() finds nothing to stop before the loop runs.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpStatusEndpoint::stop() {
  if (!server_) return;
  server_->http.stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  port_ = 0;
}

}  // namespace drennik::asio_platform
