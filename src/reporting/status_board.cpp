#include "reporting/status_board.h"

#include <utility>

#include "reporting/status_report.h"

namespace drennik {

void StatusBoard::publish(StatusSnapshot snapshot) {
  auto next = std::make_shared<const StatusSnapshot>(std::move(snapshot));
  // The old one is freed outside the lock, by whichever holder lets go last.
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    snapshot_.swap(next);
  }
}

std::shared_ptr<const StatusSnapshot> StatusBoard::latest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

ProcessUsage StatusBoard::usage() const {
  const std::lock_guard<std::mutex> lock(usageMutex_);
  const std::int64_t now = clock_.steadyMilliseconds();
  if (usageRead_ == 0 || now - usageRead_ >= 1000) {
    usage_ = process_.usage();
    usageRead_ = now == 0 ? 1 : now;
  }
  return usage_;
}

std::string StatusBoard::metrics() const { return metricsText(*latest(), usage()); }

std::string StatusBoard::status() const { return statusText(*latest(), usage(), clock_); }

std::string StatusBoard::healthProblem() const { return drennik::healthProblem(*latest()); }

}  // namespace drennik
