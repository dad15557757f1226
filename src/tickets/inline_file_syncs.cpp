/*
 * Runs closes, syncs, listings and opens directly and turns their exceptions into the failure
 * texts given to `done`, where an empty text means success.
 */
#include "tickets/inline_file_syncs.h"

#include <exception>
#include <utility>

namespace drennik {

namespace {

// Slot i belongs to item i, and a throw does not stop the items after it: three items whose second
// fails give empty, its message, empty.
template <typename Items, typename Run>
std::vector<std::string> failuresOf(Items& items, Run&& run) {
  std::vector<std::string> failures(items.size());
  for (std::size_t item = 0; item < items.size(); ++item) {
    try {
      run(items[item]);
    } catch (const std::exception& failure) {
      failures[item] = failure.what();
    }
  }
  return failures;
}

}  // namespace

void InlineFileSyncs::closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) {
  done(failuresOf(files, [](std::unique_ptr<OutputFile>& file) { file->close(); }));
}

void InlineFileSyncs::syncPaths(std::vector<std::string> paths, Done done) {
  done(failuresOf(paths, [this](const std::string& path) { files_.syncPath(path); }));
}

void InlineFileSyncs::listFiles(std::string folder, Keep keep, Listed done) {
  std::vector<std::string> kept;
  try {
    kept = keptFiles(files_, folder, keep);
  } catch (const std::exception& failure) {
    return done({}, failure.what());
  }
  done(std::move(kept), {});
}

void InlineFileSyncs::openForAppend(std::string path, Opened done) {
  std::unique_ptr<OutputFile> file;
  try {
    file = files_.openForAppend(path);
  } catch (const std::exception& failure) {
    return done(nullptr, failure.what());
  }
  // Outside the try, so that an exception from `done` itself is not taken for a failed open and
  // `done` called a second time.
  done(std::move(file), {});
}

}  // namespace drennik
