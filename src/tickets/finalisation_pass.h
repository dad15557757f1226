#pragma once

// The state of one pass of the finalisation, by step (tickets/finalisation.h).

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tickets/rotated_file.h"

namespace drennik {

struct FinalisationPass {
  enum class Step { kClosing, kClosed, kListing, kInspecting, kSyncing, kRenaming, kFolder };

  Step step = Step::kClosing;
  std::vector<ClosedFile> closing;         // the files closed first, in order
  std::vector<std::string> closeFailures;  // of each of `closing`; "": closed
  std::vector<std::string> lost;           // "name (link N)": closed, not in the folder
  std::set<std::string> synced;            // names whose data this pass has on disk
  std::set<std::string> heldBack;          // names whose close failed: not in this pass
  std::vector<std::string> names;          // the working files of the running step
  std::size_t next = 0;                    // the first of `names` not yet done
  std::vector<std::string> toSync;
  std::vector<std::string> toRename;
  bool folderChanged = false;  // a file was renamed or deleted
  std::uint64_t slice = 0;     // the posted slice that may run the step on
};

// Files a step handles on the event thread before it lets the links' events
// run, and the time it may take at most: a rename or an inspection takes
// tens of microseconds in a folder of tens of thousands of files, and a
// keep-alive that comes during a slice waits for it and for the next one.
inline constexpr std::size_t kFilesPerSlice = 256;
inline constexpr std::int64_t kSliceMilliseconds = 3;

}  // namespace drennik
