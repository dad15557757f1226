#pragma once

#include "platform/file_syncs.h"

namespace drennik {

// FileSyncs for a platform without worker threads: each item runs at once
// on the event thread, in turn, and `done` runs before the call returns.
class InlineFileSyncs : public FileSyncs {
 public:
  explicit InlineFileSyncs(FileSystem& files) : files_(files) {}

  void closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) override;
  void syncPaths(std::vector<std::string> paths, Done done) override;
  void listFiles(std::string folder, Keep keep, Listed done) override;
  void openForAppend(std::string path, Opened done) override;
  void finish() override {}

 private:
  FileSystem& files_;
};

}  // namespace drennik
