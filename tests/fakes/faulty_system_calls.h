#pragma once

// The real system calls of the native file system with faults injected on
// demand, in the manner of a forwarding wrapper, and a journal of the calls
// made: what a full disk, a failing sync or a file system without
// renameat2 look like to the code above. The calls and their errors go by
// their POSIX names on every system: on Windows "open" is CreateFileW,
// "fsync" FlushFileBuffers, "ftruncate" SetEndOfFile, "stat"
// GetFileAttributesExW, "mkdir" CreateDirectoryW, "renameNoReplace" and
// "rename" MoveFileExW, "unlink" DeleteFileW, "fallocate" the allocation of
// SetFileInformationByHandle, "statvfs" GetDiskFreeSpaceExW, "opendir"
// FindFirstFileExW, "readdir" FindNextFileW, and an errno
// stands for the Win32 error of the same meaning.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#ifdef _WIN32
#include "platform/win32/system_calls.h"
#else
#include "platform/posix/system_calls.h"
#endif

namespace drennik::fakes {

#ifdef _WIN32
using NativeSystemCalls = win32::SystemCalls;
#else
using NativeSystemCalls = posix::SystemCalls;
#endif

class FaultySystemCalls : public NativeSystemCalls {
 public:
  static constexpr int kAlways = -1;

  // Fails calls named `call` ("open", "write", "fsync", "ftruncate",
  // "renameNoReplace", "link", "unlink", "mkdir", "stat" ...) whose path, or
  // the path their descriptor was opened under, contains `path` ("" for
  // any).
  struct Fault {
    std::string call;
    std::string path;
    int error = ENOSPC;
    int after = 0;  // matching calls let through before the first failure
    int times = 1;  // failures, then the calls pass again; kAlways for no end
    // write: a failing call first takes this many bytes, always fewer than
    // it was given (a short write), and the next write of the descriptor
    // fails.
    std::size_t partial = 0;
  };

  void inject(const Fault& fault) { faults_.push_back(fault); }
  // Every call goes ahead again, the write after a short one included.
  void clearFaults() {
    faults_.clear();
    failNextWrite_.clear();
  }

  // One line per call: its name and path ("fsync data/3_x.vrk"), with the
  // byte count for writes ("write data/3_x.vrk 7"), and " failed" after a
  // failed call. Paths below `root` are shown relative to it.
  std::vector<std::string> journal;
  std::string root;
  // A disk with `room` bytes left for the files whose paths contain `part`:
  // writes and allocations take from it, cuts and deletions give back, and
  // what does not fit fails with ENOSPC (a write first takes what fits).
  // The free space the disk tells is the room.
  void limitDisk(std::uint64_t room, std::string part = "data/") {
    diskRoom_ = room;
    diskPart_ = std::move(part);
  }
  void addRoom(std::uint64_t bytes) { *diskRoom_ += bytes; }
  std::uint64_t room() const { return diskRoom_.value_or(0); }
  // The journal lines of the calls on paths that contain `part`.
  std::vector<std::string> journalOf(const std::string& part) const;

#ifdef _WIN32
  HANDLE createFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) override;
  BOOL writeFile(HANDLE file, const void* data, DWORD size, DWORD* written) override;
  BOOL flushFileBuffers(HANDLE file) override;
  BOOL truncateFile(HANDLE file, std::uint64_t size) override;
  BOOL allocateBlocks(HANDLE file, std::uint64_t size) override;
  BOOL getDiskFreeSpace(const wchar_t* folder, std::uint64_t* free) override;
  BOOL closeHandle(HANDLE handle) override;
  BOOL getFileAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) override;
  BOOL createDirectory(const wchar_t* path) override;
  BOOL moveFile(const wchar_t* from, const wchar_t* to, DWORD flags) override;
  BOOL deleteFile(const wchar_t* path) override;
  HANDLE findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* found) override;
  BOOL findNextFile(HANDLE search, WIN32_FIND_DATAW* found) override;
#else
  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  // Journaled as "startWriteback data/3_x.vrk OFFSET LENGTH".
  int startWriteback(int fd, off_t offset, off_t length) override;
  int ftruncate(int fd, off_t size) override;
  int fallocate(int fd, off_t offset, off_t length) override;
  int statvfs(const char* path, struct statvfs* info) override;
  int close(int fd) override;
  int stat(const char* path, struct stat* info) override;
  int mkdir(const char* path, mode_t mode) override;
  int renameNoReplace(const char* from, const char* to) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  DIR* opendir(const char* path) override;
  dirent* readdir(DIR* dir) override;
  int closedir(DIR* dir) override;
  int lstat(const char* path, struct stat* info) override;
  ssize_t readlink(const char* path, char* target, std::size_t size) override;
#endif

 private:
#ifdef _WIN32
  using Descriptor = HANDLE;
#else
  using Descriptor = int;
#endif

  // The error of an injected failure of this call, 0 when it goes ahead.
  int injected(const std::string& call, const std::string& path, std::size_t* partial = nullptr);
  // Journals the call and passes its result on.
  template <typename Result>
  Result noted(const std::string& line, Result result);
  // The call unless a fault fails it; journalled as `line` either way.
  template <typename Call>
  auto forward(const std::string& call, const std::string& path, const std::string& line,
               Call real);
  std::string shown(const std::string& path) const;
  std::string pathOf(Descriptor fd) const;
  // What a write of `size` bytes to `fd` does: the error it fails with, or
  // 0 when it goes ahead, with `size` cut for a short write.
  int plannedWrite(Descriptor fd, const std::string& path, std::size_t& size);
  // The journal line of a write.
  std::string writeLine(const std::string& path, std::size_t size) const;
  // Forgets a descriptor that is being closed; its path.
  std::string released(Descriptor fd);

  bool onDisk(const std::string& path) const {
    return diskRoom_ && path.find(diskPart_) != std::string::npos;
  }
  // The room the disk model has for `size` more bytes of `path`: the error
  // when none, with `size` cut to what fits.
  int roomFor(const std::string& path, std::size_t& size);
  // A file of the disk model changed its size.
  void resized(const std::string& path, std::uint64_t before, std::uint64_t after);

  std::optional<std::uint64_t> diskRoom_;
  std::string diskPart_;
  std::vector<Fault> faults_;
  std::map<Descriptor, std::string> paths_;  // open descriptors and their paths
  std::map<Descriptor, int> failNextWrite_;  // descriptor, error after a short write
#ifdef _WIN32
  std::map<HANDLE, std::string> searches_;  // open folder listings and their folders
#else
  std::map<DIR*, std::string> folders_;  // open folder listings and their folders
#endif
};

// Puts the native file system on `calls` under the fake platform.
void useSystemCalls(FakePlatform& fake, FaultySystemCalls& calls);

// The native file system's description of an error given as an errno
// ("No space left on device"), as its failures state it.
std::string errorDescription(int error);

}  // namespace drennik::fakes
