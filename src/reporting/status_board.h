#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/process_info.h"
#include "platform/status_endpoint.h"
#include "reporting/status_snapshot.h"

namespace drennik {

// The last snapshot the service published, shared with the threads that
// render it. The event thread only swaps a pointer under the mutex; the
// texts are built by whoever asks, outside it, from a snapshot that no one
// changes any more.
class StatusBoard : public StatusPages {
 public:
  // `clock` and `process` are read on the asking threads: their const
  // methods must be safe there.
  StatusBoard(const Clock& clock, const ProcessInfo& process) : clock_(clock), process_(process) {}

  // Replaces the snapshot that the texts are built from. The one it
  // replaces is kept for takeSpare.
  void publish(StatusSnapshot snapshot);
  // The snapshot published before the latest, to be filled again: its
  // vectors and strings keep their room, so a snapshot of thousands of links
  // allocates next to nothing a link. An empty one when a reader still holds
  // it (the reader frees it). Called on the publishing thread only.
  StatusSnapshot takeSpare();
  // The snapshot published last; an empty one (not running) before the
  // first.
  std::shared_ptr<const StatusSnapshot> latest() const;

  std::string metrics() const override;
  std::string status() const override;
  std::string healthProblem() const override;

  // The process's usage, read at most once a second: listing the open
  // descriptors costs milliseconds with thousands of links.
  ProcessUsage usage() const;

 private:
  const Clock& clock_;
  const ProcessInfo& process_;
  mutable std::mutex mutex_;
  std::shared_ptr<StatusSnapshot> snapshot_ = std::make_shared<StatusSnapshot>();
  std::shared_ptr<StatusSnapshot> spare_;  // the publishing thread's alone
  mutable std::mutex usageMutex_;
  mutable ProcessUsage usage_;
  mutable std::int64_t usageRead_ = 0;  // steady milliseconds; 0: never
};

}  // namespace drennik
