#pragma once

#include <memory>

#include "platform/file_system.h"
#include "service/link_stats.h"

namespace drennik {

// Per-link state, indexed by link index. What every chunk touches (the
// file, the flags, the record counters and time) comes first, and a slot
// begins a cache line: among thousands of links a chunk then costs one
// line of its slot.
struct alignas(64) LinkSlot {
  std::unique_ptr<OutputFile> outputStream;  // meaningful only while fileOpen
  bool fileOpen = false;
  // Connected or received data since the last inactivity sweep.
  bool active = false;
  LinkStats stats;
};

}  // namespace drennik
