#pragma once

// The status endpoint over HTTP, with cpp-httplib: shared by both OSes like
// the rest of this folder, though it runs on threads of its own rather
// than on the event loop.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/status_endpoint.h"

namespace drennik::asio_platform {

// GET /metrics (text/plain; version=0.0.4), /health (200 "ok", or 503 and
// the problem) and /status; anything else is answered 404 (or 400 for what
// is not HTTP). At most kMaxConnections are served at once, each on a
// worker thread; the others wait in the listening socket's backlog, so
// clients cost at most that many descriptors. A client that sends nothing,
// or stops reading, is dropped after kIdleSeconds.
class HttpStatusEndpoint : public StatusEndpoint {
 public:
  static constexpr int kMaxConnections = 16;
  static constexpr int kIdleSeconds = 5;

  HttpStatusEndpoint();
  ~HttpStatusEndpoint() override;
  HttpStatusEndpoint(const HttpStatusEndpoint&) = delete;
  HttpStatusEndpoint& operator=(const HttpStatusEndpoint&) = delete;

  void start(const std::string& host, std::uint16_t port, const StatusPages& pages) override;
  void stop() override;

  // The port it listens on (the one chosen for port 0); 0 when stopped.
  std::uint16_t port() const { return port_; }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace drennik::asio_platform
