#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace drennik {

// Flushes to stable storage off the event thread. A sync takes a disk a
// millisecond or more, and a rotation syncs every file it finalises: done
// one after the other on the event thread, thousands of them would hold up
// every link for seconds. Here they run elsewhere, many at once, and each
// batch reports back on the event thread.
class FileSyncs {
 public:
  // One text per item of a batch, in the order given: empty when the item
  // is done, else the description of its failure.
  using Done = std::function<void(const std::vector<std::string>& failures)>;

  virtual ~FileSyncs() = default;

  // Closes each file as OutputFile::close does (its data flushed to stable
  // storage, then closed); `done` runs on the event thread once all are
  // closed. The files belong to this object from the call on.
  virtual void closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) = 0;
  // Flushes each file or folder to stable storage as FileSystem::syncPath
  // does; `done` runs on the event thread once all are done.
  virtual void syncPaths(std::vector<std::string> paths, Done done) = 0;
  // Waits until every batch handed over so far is done, running each one's
  // `done` here, on the event thread; batches that a `done` hands over are
  // waited for too. For the start and the shutdown, which may wait.
  virtual void finish() = 0;
};

}  // namespace drennik
