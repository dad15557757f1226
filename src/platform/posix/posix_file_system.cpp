#include "platform/posix/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/posix/write_all.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace drennik::posix {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(error));
}

// The folder part of a path, for syncing the folder after a rename.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens `path` read-only, fsyncs it and closes it. Works on folders too.
void syncPath(const std::string& path, int extraFlags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) fail("open for sync", path, errno);
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail("sync", path, error);
  }
  ::close(fd);
}

class PosixOutputFile final : public OutputFile {
 public:
  // `identity` is the file's own status, taken at open: the size writes
  // start from, and the device and inode its name must still lead to.
  PosixOutputFile(int fd, std::string path, const struct stat& identity)
      : fd_(fd),
        path_(std::move(path)),
        size_(static_cast<std::uint64_t>(identity.st_size)),
        device_(identity.st_dev),
        inode_(identity.st_ino) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  void write(const ByteString& bytes) override {
    if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": the file is closed");
    if (const int error = writeAll(fd_, bytes.data(), bytes.size())) {
      // Part of the bytes may have reached the file: cut it back, so that
      // the next write does not run into half a record.
      if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        const int undoError = errno;
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(error) +
                                 "; nor cut it back to its " + std::to_string(size_) +
                                 " bytes before the write: " + std::strerror(undoError));
      }
      fail("write", path_, error);
    }
    size_ += bytes.size();
  }

  bool standsUnderItsName() override {
    if (fd_ < 0) return false;
    // The open file keeps its inode allocated, so no other file can carry
    // the same device and inode numbers meanwhile.
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      fail("examine", path_, errno);
    }
    return named.st_dev == device_ && named.st_ino == inode_;
  }

  void close() override {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    const int synced = ::fsync(fd);
    const int syncError = errno;
    // No retry of close on EINTR: on Linux the descriptor is gone either way.
    const int closed = ::close(fd);
    const int closeError = errno;
    if (synced != 0) fail("sync", path_, syncError);
    if (closed != 0 && closeError != EINTR) fail("close", path_, closeError);
  }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace

bool PosixFileSystem::folderExists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("examine", path, errno);
  }
  return S_ISDIR(info.st_mode);
}

void PosixFileSystem::createFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) fail("create folder", path, errno);
}

std::vector<std::string> PosixFileSystem::listFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) fail("list folder", folder, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask for the entry itself.
      struct stat info {};
      regular = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) fail("list folder", folder, error);
  return names;
}

std::uint64_t PosixFileSystem::fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("read the size of", path, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

void PosixFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  // The content reaches stable storage before the final name appears, so a
  // file under its final name is complete even after a power loss.
  syncPath(from, 0);
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) !=
      0) {
    if (errno != EINVAL && errno != ENOSYS) fail("rename " + from + " to", to, errno);
    renameByLink(from, to);
  }
  syncPath(folderOf(to), O_DIRECTORY);
}

// link() fails on an existing name, which keeps the rename from replacing
// without a check-then-act race.
void renameByLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) fail("rename " + from + " to", to, errno);
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    // Under both names the file would be finalised twice.
    ::unlink(to.c_str());
    fail("remove the old name", from, error);
  }
}

void PosixFileSystem::deleteFile(const std::string& path) {
  // unlink needs no write permission on the file itself, so a read-only
  // file goes as well.
  if (::unlink(path.c_str()) != 0) fail("delete", path, errno);
}

std::unique_ptr<OutputFile> PosixFileSystem::openForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", path, errno);
  struct stat identity {};
  if (::fstat(fd, &identity) != 0) {
    const int error = errno;
    ::close(fd);
    fail("examine", path, error);
  }
  return std::make_unique<PosixOutputFile>(fd, path, identity);
}

ByteString PosixFileSystem::readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  ByteString content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A folder opens like a file and fails here with EISDIR.
      const int error = errno;
      ::close(fd);
      fail("read", path, error);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::string PosixFileSystem::resolveLinks(const std::string& path) {
  std::string current = path;
  // The kernel's own bound on links followed in one lookup.
  for (int links = 0; links < 40; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) fail("read the link", current, errno);
    target.resize(static_cast<std::size_t>(length));
    const auto slash = current.find_last_of('/');
    current = (!target.empty() && target.front() == '/') || slash == std::string::npos
                  ? target
                  : current.substr(0, slash + 1) + target;
  }
  fail("follow the links of", path, ELOOP);
}

void PosixFileSystem::renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename " + from + " to", to, errno);
}

}  // namespace drennik::posix
