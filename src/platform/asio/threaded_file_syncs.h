#pragma once

#include <cstddef>
#include <memory>

#include "platform/asio/event_thread.h"
#include "platform/file_syncs.h"

namespace drennik::asio_platform {

// FileSyncs on a pool of worker threads, started at the first batch. The
// workers take a batch's items one at a time, so its syncs run side by side
// (file systems gather concurrent syncs into fewer journal commits); the
// batch's `done` is posted to the event thread once its last item is done.
// The workers touch nothing but the files they are handed and `files`.
class ThreadedFileSyncs : public FileSyncs {
 public:
  static constexpr std::size_t kWorkers = 16;

  ThreadedFileSyncs(EventThread& eventThread, FileSystem& files, std::size_t workers = kWorkers);
  // Ends the workers once their running job is done; batches not yet done
  // are dropped without their `done` (their files closed, unsynced).
  ~ThreadedFileSyncs() override;
  ThreadedFileSyncs(const ThreadedFileSyncs&) = delete;
  ThreadedFileSyncs& operator=(const ThreadedFileSyncs&) = delete;

  void closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) override;
  void syncPaths(std::vector<std::string> paths, Done done) override;
  void listFiles(std::string folder, Keep keep, Listed done) override;
  void openForAppend(std::string path, Opened done) override;
  void finish() override;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
};

}  // namespace drennik::asio_platform
