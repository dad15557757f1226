#pragma once

#include <functional>
#include <string>
#include <vector>

namespace drennik {

// What happened in a watched folder that may have taken a file's name away.
struct FolderChange {
  // Names (no folder) of files removed from the folder, moved out of it or
  // renamed within it, or replaced by another file moved over them. A
  // platform that cannot tell a file moved in from a new one names new
  // files too: the receiver checks whether a named file lost its name.
  std::vector<std::string> names;
  // The folder itself was removed, moved or replaced, or the watch lost
  // track of changes (too many at once): any name may be affected, and the
  // folder must be watched anew.
  bool wholeFolder = false;
};

// Raised on the event thread, like every other event, one call per batch of
// changes.
using FolderChangeHandler = std::function<void(const FolderChange&)>;

// A watch on one folder for files that lose their names. It reports soon
// after the change, not synchronously: a write made before the report was
// raised may already have gone to a file that lost its name.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Watches `folder` from now on, in place of any folder watched before,
  // and raises `onChange` for each later batch of changes. The watch
  // follows the folder, not its path: a folder created again under the same
  // path must be watched again. Throws with a description when the folder
  // cannot be watched (missing, or the system's limit of watches reached).
  virtual void watch(const std::string& folder, FolderChangeHandler onChange) = 0;
  // Stops watching; nothing is raised after it returns.
  virtual void stop() = 0;
};

}  // namespace drennik
