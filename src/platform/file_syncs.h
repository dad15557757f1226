#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace drennik {

// Flushes to stable storage, lists folders and opens files, off the event
// thread. A sync takes a disk a millisecond or more, and a rotation syncs
// every file it finalises: done one after the other on the event thread,
// thousands of them would hold up every link for seconds; so would the
// listing of a folder of tens of thousands of files, and the creations of
// the links' new files while those syncs and renames hold the folder. Here
// they run elsewhere, many at once, and each batch reports back on the
// event thread.
class FileSyncs {
 public:
  // One text per item of a batch, in the order given: empty when the item
  // is done, else the description of its failure.
  using Done = std::function<void(const std::vector<std::string>& failures)>;
  // Which names of a listing to keep. Runs off the event thread: it may
  // touch nothing that the event thread changes.
  using Keep = std::function<bool(const std::string& name)>;
  // The names a listing kept, in the order FileSystem::listFiles gives
  // them, and an empty text; or no names and the description of the
  // listing's failure.
  using Listed = std::function<void(std::vector<std::string> names, const std::string& failure)>;
  // The file opened, and an empty text; or no file and the description of
  // the failure.
  using Opened = std::function<void(std::unique_ptr<OutputFile> file, const std::string& failure)>;

  virtual ~FileSyncs() = default;

  // Closes each file as OutputFile::close does (its data flushed to stable
  // storage, then closed); `done` runs on the event thread once all are
  // closed. The files belong to this object from the call on.
  virtual void closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) = 0;
  // Flushes each file or folder to stable storage as FileSystem::syncPath
  // does; `done` runs on the event thread once all are done.
  virtual void syncPaths(std::vector<std::string> paths, Done done) = 0;
  // Lists the regular files of `folder` as FileSystem::listFiles does and
  // keeps those `keep` takes; `done` runs on the event thread with them, or
  // with the failure. A batch of its own, waited for by finish().
  virtual void listFiles(std::string folder, Keep keep, Listed done) = 0;
  // Opens `path` for appending as FileSystem::openForAppend does (a
  // creation in a folder that is being synced and renamed in can take a
  // millisecond); `done` runs on the event thread with the file. A link
  // waits for it: it goes before the batches queued and the rest of those
  // under way. A batch of its own, waited for by finish().
  virtual void openForAppend(std::string path, Opened done) = 0;
  // Waits until every batch handed over so far is done, running each one's
  // `done` here, on the event thread; batches that a `done` hands over are
  // waited for too. For the start and the shutdown, which may wait.
  virtual void finish() = 0;
};

// The names of `folder`'s regular files that `keep` takes, for the
// platforms' listFiles. Throws as FileSystem::listFiles does.
inline std::vector<std::string> keptFiles(FileSystem& files, const std::string& folder,
                                          const FileSyncs::Keep& keep) {
  std::vector<std::string> kept;
  for (std::string& name : files.listFiles(folder)) {
    if (keep(name)) kept.push_back(std::move(name));
  }
  return kept;
}

}  // namespace drennik
