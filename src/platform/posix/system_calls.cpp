/*
 * Passes the members of SystemCalls on to libc or the kernel without retries, so an interrupted
 * call or a short read or write reaches the caller as it is. realSystemCalls() hands out one
 * shared object, and code that takes a SystemCalls reference can be given a derived one instead.
 */
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#ifndef RENAME_NOREPLACE
// The kernel's value of the flag, for C library headers that do not define it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace drennik::posix {

int SystemCalls::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
ssize_t SystemCalls::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t SystemCalls::pread(int fd, void* data, std::size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}
ssize_t SystemCalls::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
int SystemCalls::fsync(int fd) { return ::fsync(fd); }
int SystemCalls::startWriteback(int fd, off_t offset, off_t length) {
  // This does not make the data durable: neither metadata nor the disk's cache is flushed, so
  // fsync is still needed for that.
  return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}
int SystemCalls::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int SystemCalls::fallocate(int fd, off_t offset, off_t length) {
  return ::posix_fallocate(fd, offset, length);
}
int SystemCalls::statvfs(const char* path, struct statvfs* info) { return ::statvfs(path, info); }
int SystemCalls::close(int fd) { return ::close(fd); }
int SystemCalls::fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
int SystemCalls::stat(const char* path, struct stat* info) { return ::stat(path, info); }
int SystemCalls::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int SystemCalls::renameNoReplace(const char* from, const char* to) {
  // The raw call needs no libc wrapper for renameat2. It gives 0, or -1 with errno set, so the
  // narrowing to int loses nothing.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}
int SystemCalls::rename(const char* from, const char* to) { return std::rename(from, to); }
int SystemCalls::link(const char* from, const char* to) { return ::link(from, to); }
int SystemCalls::unlink(const char* path) { return ::unlink(path); }
DIR* SystemCalls::opendir(const char* path) { return ::opendir(path); }
dirent* SystemCalls::readdir(DIR* dir) { return ::readdir(dir); }
int SystemCalls::closedir(DIR* dir) { return ::closedir(dir); }
int SystemCalls::statEntry(DIR* dir, const char* name, struct stat* info) {
  // The descriptor still belongs to dir, and closedir closes it.
  return ::fstatat(::dirfd(dir), name, info, AT_SYMLINK_NOFOLLOW);
}
int SystemCalls::lstat(const char* path, struct stat* info) { return ::lstat(path, info); }
ssize_t SystemCalls::readlink(const char* path, char* target, std::size_t size) {
  return ::readlink(path, target, size);
}

SystemCalls& realSystemCalls() {
  // Built once, at the first call, even when several threads arrive together; it has no fields, so
  // sharing it needs no lock.
  static SystemCalls calls;
  return calls;
}

}  // namespace drennik::posix
