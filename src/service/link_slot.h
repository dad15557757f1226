#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "service/link_stats.h"

namespace drennik {

// A link's next working file, when it is opened ahead of the chunk that
// needs it (tickets/files_ahead.cpp).
enum class FileAhead : std::uint8_t {
  kNone,       // opened, when a ticket needs it, by the ticket's own steps
  kGated,      // reading gated: once bytes wait, the file is opened first
  kOpening,    // being opened on a worker; reading still gated
  kUnclaimed,  // open as the link's file; the chunk read next claims it
};

// Per-link state, indexed by link index. What every chunk touches (the
// file, the flags, the record counters and time) comes first, and a slot
// begins a cache line: among thousands of links a chunk then costs one
// line of its slot.
struct alignas(64) LinkSlot {
  std::unique_ptr<OutputFile> outputStream;  // meaningful only while fileOpen
  bool fileOpen = false;
  // Connected or received data since the last inactivity sweep.
  bool active = false;
  FileAhead ahead = FileAhead::kNone;
  LinkStats stats;
  std::string aheadName;  // the file being opened, while kOpening
};

}  // namespace drennik
