#pragma once

#include <memory>

#include "platform/file_system.h"
#include "service/link_stats.h"

namespace drennik {

// Per-link state, indexed by link index.
struct LinkSlot {
  std::unique_ptr<OutputFile> outputStream;  // meaningful only while fileOpen
  bool fileOpen = false;
  // Connected or received data since the last inactivity sweep.
  bool active = false;
  LinkStats stats;
};

}  // namespace drennik
