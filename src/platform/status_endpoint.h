#pragma once

#include <cstdint>
#include <string>

namespace drennik {

// What the status endpoint serves. Called on the endpoint's own threads,
// any number at once: an implementation reads a shared snapshot and never
// the service itself.
class StatusPages {
 public:
  virtual ~StatusPages() = default;
  // The Prometheus text exposition, as --metrics prints it.
  virtual std::string metrics() const = 0;
  // The --status text.
  virtual std::string status() const = 0;
  // Empty while the service runs and nothing needs an operator; otherwise
  // one line that says what does.
  virtual std::string healthProblem() const = 0;
};

// An HTTP endpoint for metrics and health checks: GET /metrics, /health and
// /status. It serves on threads of its own, so that no client can delay a
// link. Optional: a platform without one leaves Platform::statusEndpoint
// empty.
class StatusEndpoint {
 public:
  virtual ~StatusEndpoint() = default;
  // Listens on host:port (port 0: any free port) and serves `pages` until
  // stop(). Throws with a description when it cannot listen there.
  virtual void start(const std::string& host, std::uint16_t port, const StatusPages& pages) = 0;
  // Stops serving and waits until no thread of the endpoint reads `pages`
  // any more. Does nothing when it is not serving.
  virtual void stop() = 0;
};

}  // namespace drennik
