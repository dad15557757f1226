#pragma once

// One pass that finalises the working files of the data folder, split into
// steps so that the event thread never waits for a disk:
//
//   closing     the files a rotation closed are synced and closed on the
//               worker threads
//   inspecting  on the event thread, in slices: the folder is listed; an
//               empty working file is deleted, a torn last record completed
//   syncing     the files no sync of this pass covers yet are synced on the
//               worker threads
//   renaming    on the event thread, in slices: each file takes its final
//               name
//   folder      the folder is synced on a worker thread, so that the
//               renames are on disk before the pass is over
//
// A file open now, or let go of and not yet synced, is never deleted or
// renamed: a link that opens its working name again during the pass (the
// same second) takes the file out of this pass; a later pass finalises it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tickets/rotated_file.h"

namespace drennik {

struct FinalisationPass {
  enum class Step { kClosing, kInspecting, kSyncing, kRenaming, kFolder };

  Step step = Step::kClosing;
  std::vector<ClosedFile> closing;  // the files closed first, in order
  std::set<std::string> synced;     // names whose data this pass has on disk
  std::set<std::string> heldBack;   // names whose close failed: not in this pass
  std::vector<std::string> names;   // the working files of the running step
  std::size_t next = 0;             // the first of `names` not yet done
  std::vector<std::string> toSync;
  std::vector<std::string> toRename;
  bool folderChanged = false;  // a file was renamed or deleted
  std::uint64_t slice = 0;     // the posted slice that may run the step on
};

// Files a step handles on the event thread before it lets the links' events
// run: a few milliseconds of work.
inline constexpr std::size_t kFilesPerSlice = 256;

}  // namespace drennik
