/*
 * Swaps each published snapshot in under the lock and keeps the replaced one for refilling. The
 * text methods hold their own shared pointer while they render, so a later publish cannot free
 * what they read.
 */
#include "reporting/status_board.h"

#include <utility>

#include "reporting/status_report.h"

namespace drennik {

void StatusBoard::publish(StatusSnapshot snapshot) {
  auto next = std::make_shared<StatusSnapshot>(std::move(snapshot));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    snapshot_.swap(next);
  }
  spare_ = std::move(next);
}

// Once it is no longer the latest, no reader can take it again: a count of
// one is this board's alone.
StatusSnapshot StatusBoard::takeSpare() {
  const std::shared_ptr<StatusSnapshot> spare = std::move(spare_);
  if (!spare || spare.use_count() != 1) return {};
  return std::move(*spare);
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
    // A clock reading of 0 is stored as 1, since 0 means the usage was never read.
    usageRead_ = now == 0 ? 1 : now;
  }
  return usage_;
}

std::string StatusBoard::metrics() const { return metricsText(*latest(), usage()); }

std::string StatusBoard::status() const { return statusText(*latest(), usage(), clock_); }

// The qualifier is needed: inside the class, this member hides the free function of the same name.
std::string StatusBoard::healthProblem() const { return drennik::healthProblem(*latest()); }

}  // namespace drennik
