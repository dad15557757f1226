#pragma once

#include <memory>

#include "platform/file_system.h"
#include "service/link_stats.h"
#include "tickets/held_records.h"

namespace drennik {

// Per-link state, indexed by link index.
struct LinkSlot {
  std::unique_ptr<OutputFile> outputStream;  // meaningful only while fileOpen
  bool fileOpen = false;
  // Connected or received data since the last inactivity sweep.
  bool active = false;
  LinkStats stats;
  // Records that could not be written yet, oldest first.
  HeldRecords held;
};

}  // namespace drennik
