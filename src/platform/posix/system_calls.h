#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>

namespace drennik::posix {

// The system calls of the POSIX file system, one virtual member each, so
// that a test can fail any one of them and see the order in which they are
// made. Each member has the contract of its namesake: its result, with errno
// set on failure. This class makes the real calls; a test derives from it
// and forwards to it.
class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* data, std::size_t size);
  virtual ssize_t pread(int fd, void* data, std::size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  // sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE): starts the
  // writeback of the range's dirty pages and waits for none of it.
  virtual int startWriteback(int fd, off_t offset, off_t length);
  virtual int ftruncate(int fd, off_t size);
  // posix_fallocate: returns the error number itself, 0 on success.
  virtual int fallocate(int fd, off_t offset, off_t length);
  virtual int statvfs(const char* path, struct statvfs* info);
  virtual int close(int fd);
  virtual int fstat(int fd, struct stat* info);
  virtual int stat(const char* path, struct stat* info);
  virtual int mkdir(const char* path, mode_t mode);
  // renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE).
  virtual int renameNoReplace(const char* from, const char* to);
  virtual int rename(const char* from, const char* to);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual DIR* opendir(const char* path);
  // readdir: null at the end, and on failure with errno set (0 at the end).
  virtual dirent* readdir(DIR* dir);
  virtual int closedir(DIR* dir);
  // fstatat on the folder's descriptor, not following a last link.
  virtual int statEntry(DIR* dir, const char* name, struct stat* info);
  virtual int lstat(const char* path, struct stat* info);
  virtual ssize_t readlink(const char* path, char* target, std::size_t size);
};

// The real calls, shared by every PosixFileSystem that is given no other.
SystemCalls& realSystemCalls();

}  // namespace drennik::posix
