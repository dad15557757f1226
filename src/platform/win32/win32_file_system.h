#pragma once

#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/win32/system_calls.h"

namespace drennik::win32 {

class OpenFiles;

// FileSystem on Win32 calls, UTF-16 at every call. An output file is
// readable by others while it is open, but nobody else may write, delete or
// rename it, so every write lands at its end; a name opened again while this
// file system still holds it open (its close on another thread not done
// yet) goes on through a duplicate of that handle. A shared output file (the
// log) lets others append too, and every write goes to the end of the file
// as it is then. A write that fails part-way
// is cut back with SetEndOfFile, and close flushes the file to disk. The
// rename moves with write-through, never replacing; a sync flushes a file
// (a folder needs none, its renames being written through). An allocation
// takes the blocks (FileAllocationInfo, or written zeros where a file system
// lacks it), then sets the end. Every call
// that touches a file goes through `calls`.
class Win32FileSystem : public FileSystem {
 public:
  explicit Win32FileSystem(SystemCalls& calls = realSystemCalls());

  bool folderExists(const std::string& path) override;
  void createFolder(const std::string& path) override;
  std::vector<std::string> listFiles(const std::string& folder) override;
  std::uint64_t fileSize(const std::string& path) override;
  ByteString readFile(const std::string& path) override;
  ByteString readTail(const std::string& path, std::size_t count) override;
  void renameNoReplace(const std::string& from, const std::string& to) override;
  void renameReplacing(const std::string& from, const std::string& to) override;
  void deleteFile(const std::string& path) override;
  std::unique_ptr<OutputFile> openForAppend(const std::string& path) override;
  std::unique_ptr<OutputFile> openSharedForAppend(const std::string& path) override;
  void allocateFile(const std::string& path, std::uint64_t size) override;
  std::uint64_t freeSpace(const std::string& folder) override;
  void syncPath(const std::string& path) override;

 private:
  void writeZeros(HANDLE file, const std::string& path, std::uint64_t from, std::uint64_t to);

  std::unique_ptr<OutputFile> open(const std::string& path, bool shared);

  SystemCalls& calls_;
  std::shared_ptr<OpenFiles> openFiles_;
};

}  // namespace drennik::win32
