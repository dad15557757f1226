#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_string.h"

namespace drennik {

// An output file open for appending. Each write reaches the operating system
// before it returns; nothing is held in user space.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Appends the bytes, all of them or none: a write that fails part-way is
  // undone (the file is cut back to its size before the write) before the
  // failure is raised, so the file only ever holds whole writes. Throws with
  // a description on failure; the description says so when even the undo
  // failed.
  virtual void write(std::string_view bytes) = 0;
  // True while the path the file was opened under still names this file:
  // false once the file or a folder above it has been removed, moved or
  // replaced. Throws when the path cannot be examined for another reason.
  virtual bool standsUnderItsName() = 0;
  // Flushes the file to stable storage and closes it. Throws on failure;
  // the file is closed either way. May run on another thread than the
  // writes, once they are over.
  virtual void close() = 0;
};

// A failure of a file operation: what() is the whole description ("cannot
// open data/x: Permission denied"), cause() the system's reason alone
// ("Permission denied").
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& description, std::string cause)
      : std::runtime_error(description), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// A failure because the path names nothing: no such file, or a folder on
// its way is missing. Any other failure (no access, a folder where a file
// was expected) is a FileError of another kind.
class NotFoundError : public FileError {
 public:
  using FileError::FileError;
};

// A failure for want of room on the disk (or in the user's quota): the one
// failure that freeing space mends, so the one that the disk reserve is for.
class NoSpaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file operations of the core. Every failure throws std::runtime_error
// with a description that names the path and the cause; a failure for want
// of space throws NoSpaceError, one for a path that names nothing
// NotFoundError, any other failure of the system a FileError.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual bool folderExists(const std::string& path) = 0;
  // Creates one folder level.
  virtual void createFolder(const std::string& path) = 0;
  // Names (without folder) of the regular files in a folder; no subfolders.
  virtual std::vector<std::string> listFiles(const std::string& folder) = 0;
  virtual std::uint64_t fileSize(const std::string& path) = 0;
  // The whole content of a file. Throws when it cannot be read (missing, a
  // folder, no access).
  virtual ByteString readFile(const std::string& path) = 0;
  // The last `count` bytes of a file, all of it when it is shorter. Throws
  // when it cannot be read.
  virtual ByteString readTail(const std::string& path, std::size_t count) = 0;
  // Renames within one folder, atomically, never replacing: fails when `to`
  // exists. No syncs: a caller that needs the rename to survive a power
  // loss syncs the file before (syncPath) and the folder after.
  virtual void renameNoReplace(const std::string& from, const std::string& to) = 0;
  // Flushes a file's data, or a folder's entries (names made, renamed or
  // removed), to stable storage. Safe to call from several threads at once.
  virtual void syncPath(const std::string& path) = 0;
  // Renames within one folder, replacing `to` when it exists. No syncs: for
  // files whose loss at a power cut costs nothing (the log's generations).
  virtual void renameReplacing(const std::string& from, const std::string& to) = 0;
  // Deletes a file, also when it is marked read-only.
  virtual void deleteFile(const std::string& path) = 0;
  // Opens a file for appending, creating it when missing. Others may read
  // it while it is open, but nobody else may write to it.
  virtual std::unique_ptr<OutputFile> openForAppend(const std::string& path) = 0;
  // Opens a file for appending, creating it when missing, that others may
  // read and append to while it is open (another instance writing why it
  // was refused into the log): every write lands at the end of the file as
  // it is then. A platform whose opens never keep others out keeps this
  // default.
  virtual std::unique_ptr<OutputFile> openSharedForAppend(const std::string& path) {
    return openForAppend(path);
  }
  // Makes `path` a file of exactly `size` bytes whose blocks are taken on
  // the disk (not a sparse file): created when missing, grown by allocation
  // or cut back. Throws when it cannot, NoSpaceError when the disk has not
  // the room; the file then keeps the size it had.
  virtual void allocateFile(const std::string& path, std::uint64_t size) = 0;
  // The bytes that this program may still write on the disk that holds
  // `folder`. Throws when the disk cannot be asked.
  virtual std::uint64_t freeSpace(const std::string& folder) = 0;
  // The path that `path` names once the symbolic links of its last part are
  // followed: `path` itself when it is no link or names nothing. A link's
  // relative target counts from the link's folder. Throws on a loop of
  // links. A platform without links keeps this default.
  virtual std::string resolveLinks(const std::string& path) { return path; }
};

}  // namespace drennik
