#pragma once

#include "platform/file_system.h"
#include "platform/posix/system_calls.h"

namespace drennik::posix {

// The modes of what the file system creates, whatever the umask: ticket and
// log files rw-r-----, folders rwxrws--- (setgid: files inside keep the
// folder's group). Never a world bit.
inline constexpr mode_t kFileMode = 0640;
inline constexpr mode_t kFolderMode = 02770;

// FileSystem on POSIX calls: each write is one write(2) loop, cut back with
// ftruncate when it fails part-way; close fsyncs, the rename is
// renameat2(RENAME_NOREPLACE) or link+unlink where the file system lacks
// it, a sync is fsync on a descriptor opened read-only (folders too), an
// allocation posix_fallocate, the free space statvfs's blocks for users. Every
// call that touches a file goes through `calls`.
class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(SystemCalls& calls = realSystemCalls()) : calls_(calls) {}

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
  void allocateFile(const std::string& path, std::uint64_t size) override;
  std::uint64_t freeSpace(const std::string& folder) override;
  std::string resolveLinks(const std::string& path) override;
  void syncPath(const std::string& path) override;

 private:
  SystemCalls& calls_;
};

// The rename of renameNoReplace where the file system lacks renameat2:
// link() refuses an existing name, then the old name is removed. When the
// removal fails the new name is removed again, so the file never stands
// under both names. Throws with a description naming the paths.
void renameByLink(const std::string& from, const std::string& to,
                  SystemCalls& calls = realSystemCalls());

}  // namespace drennik::posix
