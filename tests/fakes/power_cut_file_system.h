#pragma once

// A file system that loses, at a simulated power cut, whatever no sync made
// durable, in the manner of a fault-injection env: a forwarding wrapper
// around a real file system that follows the files of one folder. A file's
// data are durable as of its last sync (syncPath on it, or the close of an
// OutputFile); the folder's entries (names made, renamed or removed) as of
// the last syncPath on the folder. At the cut the wrapper stops following;
// restore() then puts the folder back as a restart after the cut would find
// it: every durable name with its file's synced data, nothing else. Files
// whose names begin with "." (the disk reserve) are left as they are.
// For one thread: the syncs of the fake platform run on the caller's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace drennik::fakes {

class PowerCutFileSystem : public FileSystem {
 public:
  // Follows the files of `folder` (with its separator at the end).
  PowerCutFileSystem(std::unique_ptr<FileSystem> real, std::string folder);

  // The power goes at the step numbered `step` (from 0): it and every later
  // one no longer count. A step is a change to the folder's files: an open
  // for appending, a write, a close, a sync, a rename, a deletion. The files
  // that the folder holds now and that were not followed yet (put there by
  // the test) are taken as durable.
  void cutAtStep(std::uint64_t step);
  // What becomes at the cut of the data written since a file's last sync:
  // all of it is lost, or the first half of it stays (a disk that wrote
  // part of it, cut anywhere, in the middle of a record too).
  enum class Unsynced { kLost, kHalfKept };
  void setUnsynced(Unsynced unsynced) { unsynced_ = unsynced; }
  // Whether the power went.
  bool cut() const { return steps_ >= cutAt_; }
  // The steps so far, the one the power went at included.
  std::uint64_t steps() const { return steps_; }
  // The folder's files as the program saw them at its last sync of the
  // folder that counted, by name: their names were durable, and the
  // program took their content to be.
  const std::map<std::string, ByteString>& seenAtFolderSync() const { return seen_; }
  // Puts the folder back as the disk held it durably at the cut (or now,
  // without a cut), and follows the files from that state on, power on.
  void restore();

  bool folderExists(const std::string& path) override { return real_->folderExists(path); }
  void createFolder(const std::string& path) override { real_->createFolder(path); }
  std::vector<std::string> listFiles(const std::string& folder) override {
    return real_->listFiles(folder);
  }
  std::uint64_t fileSize(const std::string& path) override { return real_->fileSize(path); }
  ByteString readFile(const std::string& path) override { return real_->readFile(path); }
  ByteString readTail(const std::string& path, std::size_t count) override {
    return real_->readTail(path, count);
  }
  void renameNoReplace(const std::string& from, const std::string& to) override;
  void syncPath(const std::string& path) override;
  void renameReplacing(const std::string& from, const std::string& to) override;
  void deleteFile(const std::string& path) override;
  std::unique_ptr<OutputFile> openForAppend(const std::string& path) override;
  void allocateFile(const std::string& path, std::uint64_t size) override {
    real_->allocateFile(path, size);
  }
  std::uint64_t freeSpace(const std::string& folder) override { return real_->freeSpace(folder); }
  std::string resolveLinks(const std::string& path) override { return real_->resolveLinks(path); }

 private:
  class File;
  using Id = std::uint64_t;

  // The name of a followed file of the folder; "" for any other path.
  std::string nameOf(const std::string& path) const;
  // The file under `name`, taken as durable when first seen; 0 for none.
  Id idOf(const std::string& name);
  // True when the step counts: the power is still on.
  bool step();
  void rename(const std::string& from, const std::string& to, const std::function<void()>& real);
  // A file's data synced, by the id it was opened as.
  void dataSynced(Id id);
  // The power goes: what the files hold now, for the part of their unsynced
  // data that stays.
  void powerGoes();

  std::unique_ptr<FileSystem> real_;
  std::string folder_;
  std::uint64_t steps_ = 0;
  std::uint64_t cutAt_ = UINT64_MAX;
  Id lastId_ = 0;
  std::map<std::string, Id> names_;         // the folder's entries now
  std::map<std::string, Id> durableNames_;  // as of the last sync of the folder
  std::map<Id, ByteString> durableData_;    // as of each file's last sync
  std::map<std::string, ByteString> seen_;
  Unsynced unsynced_ = Unsynced::kLost;
  std::map<Id, ByteString> atCut_;  // each file's data at the cut
};

}  // namespace drennik::fakes
