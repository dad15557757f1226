#pragma once

// A copy of what the running collector shows, in plain data: taken on the
// event thread, then read and rendered elsewhere (the status endpoint's
// thread, the control channel) without touching the service.

#include <cstdint>
#include <string>
#include <vector>

namespace drennik {

// Why a link does not read from its PBX; kNone while it reads.
enum class PauseReason { kNone, kDiskFull, kWriteFailure, kDescriptors };

struct LinkSnapshot {
  std::int16_t index = 0;
  std::string peer;   // host:port as configured
  std::string state;  // stateName()
  bool up = false;
  std::int64_t stateSince = 0;  // Unix time; never 0 (the start stands in)
  std::int64_t downSince = 0;   // Unix time of the first failure of this run; 0: not down
  std::string lastError;
  std::int64_t lastErrorAt = 0;
  PauseReason paused = PauseReason::kNone;
  std::uint64_t heldBytes = 0;
  std::uint64_t connects = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t errors = 0;
  std::uint64_t busyAnswers = 0;
  std::uint64_t keepAlives = 0;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::int64_t lastTicket = 0;
  std::string openFile;  // the working file in use; empty: none
};

// A working file that could not be finalised, and since when.
struct StuckFile {
  std::string path;
  std::int64_t since = 0;
};

struct StatusSnapshot {
  std::string program;  // the executable's name
  std::string mode;     // "service", "debug", "interactive"
  std::string folder;   // the program folder
  // True between the end of the start sequence and the beginning of the
  // shutdown.
  bool running = false;
  std::int64_t now = 0;
  std::int64_t started = 0;
  std::uint64_t reserveSize = 0;
  std::uint64_t reserveLeft = 0;
  std::int64_t reserveInUseSince = 0;  // 0: not in use
  std::int64_t freeSpace = -1;         // of the data folder's disk; -1: unknown
  std::vector<StuckFile> unfinalised;  // oldest first
  std::uint64_t rotations = 0;
  std::int64_t lastRotationMilliseconds = -1;  // -1: none finished yet
  std::uint64_t heldBytes = 0;
  std::uint64_t openFileLimit = UINT64_MAX;  // UINT64_MAX: none
  std::vector<LinkSnapshot> links;           // LinkTable order
};

}  // namespace drennik
