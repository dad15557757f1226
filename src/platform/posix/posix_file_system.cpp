#include "platform/posix/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/posix/write_all.h"

namespace drennik::posix {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  const std::string description = "cannot " + what + " " + path + ": " + std::strerror(error);
  if (error == ENOSPC || error == EDQUOT) throw NoSpaceError(description);
  if (error == ENOENT || error == ENOTDIR) throw NotFoundError(description, std::strerror(error));
  throw FileError(description, std::strerror(error));
}

// A descriptor open for reading, closed when it goes.
class ReadDescriptor {
 public:
  ReadDescriptor(SystemCalls& calls, const std::string& path, int extraFlags, const char* what)
      : calls_(calls), fd_(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags, 0)) {
    if (fd_ < 0) fail(what, path, errno);
  }
  ~ReadDescriptor() { calls_.close(fd_); }
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  SystemCalls& calls_;
  int fd_;
};

// Aligned to a cache line, which holds what a write touches.
class alignas(64) PosixOutputFile final : public OutputFile {
 public:
  // `identity` is the file's own status, taken at open: the size writes
  // start from, and the device and inode its name must still lead to.
  PosixOutputFile(SystemCalls& calls, int fd, std::string path, const struct stat& identity)
      : calls_(calls),
        fd_(fd),
        size_(static_cast<std::uint64_t>(identity.st_size)),
        path_(std::move(path)),
        device_(identity.st_dev),
        inode_(identity.st_ino) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) calls_.close(fd_);
  }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  void write(std::string_view bytes) override {
    if (fd_ < 0) throw std::runtime_error("cannot write " + path_ + ": the file is closed");
    const auto writeCall = [this](const char* data, std::size_t size) {
      return calls_.write(fd_, data, size);
    };
    if (const int error = writeAllWith(writeCall, bytes.data(), bytes.size())) {
      // Part of the bytes may have reached the file: cut it back, so that
      // the next write does not run into half a record.
      if (calls_.ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        const int undoError = errno;
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(error) +
                                 "; nor cut it back to its " + std::to_string(size_) +
                                 " bytes before the write: " + std::strerror(undoError));
      }
      fail("write", path_, error);
    }
    size_ += bytes.size();
    startWriteback();
  }

  // A flooding link writes faster than the disk takes it. Left to the
  // kernel, the dirty pages pile up until it throttles the writer: the
  // event thread, for milliseconds a write, with every other link behind
  // it. So the writeback of each few MiB is started as soon as they are
  // written, and the pile stays small. A paced link reaches the mark
  // rarely. A failure here costs only the early start: the close's sync
  // reports any fault of the data.
  void startWriteback() {
    if (size_ - writebackFrom_ < kWritebackBytes) return;
    calls_.startWriteback(fd_, static_cast<off_t>(writebackFrom_),
                          static_cast<off_t>(size_ - writebackFrom_));
    writebackFrom_ = size_;
  }

  bool standsUnderItsName() override {
    if (fd_ < 0) return false;
    // The open file keeps its inode allocated, so no other file can carry
    // the same device and inode numbers meanwhile.
    struct stat named {};
    if (calls_.stat(path_.c_str(), &named) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      fail("examine", path_, errno);
    }
    return named.st_dev == device_ && named.st_ino == inode_;
  }

  void close() override {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    const int synced = calls_.fsync(fd);
    const int syncError = errno;
    // No retry of close on EINTR: on Linux the descriptor is gone either way.
    const int closed = calls_.close(fd);
    const int closeError = errno;
    if (synced != 0) fail("sync", path_, syncError);
    if (closed != 0 && closeError != EINTR) fail("close", path_, closeError);
  }

 private:
  static constexpr std::uint64_t kWritebackBytes = 4U << 20;

  // What a write touches comes first: one cache line for each record.
  SystemCalls& calls_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t writebackFrom_ = size_;  // the first byte whose writeback is not started
  std::string path_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace

// Opens `path` read-only, fsyncs it and closes it. Works on folders too.
void PosixFileSystem::syncPath(const std::string& path) {
  const ReadDescriptor file(calls_, path, 0, "open for sync");
  if (calls_.fsync(file.fd()) != 0) fail("sync", path, errno);
}

bool PosixFileSystem::folderExists(const std::string& path) {
  struct stat info {};
  if (calls_.stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("examine", path, errno);
  }
  return S_ISDIR(info.st_mode);
}

// Tickets are personal data: no world bits, whatever the umask. The folder
// is made for the program's user and group (a billing program's group takes
// finished files), setgid so that the files inside keep the folder's group.
// mkdir applies the umask and drops the setgid bit; chmod applies neither,
// and until it runs the folder has at most the bits asked for.
void PosixFileSystem::createFolder(const std::string& path) {
  if (calls_.mkdir(path.c_str(), kFolderMode & 0777) != 0) fail("create folder", path, errno);
  if (::chmod(path.c_str(), kFolderMode) != 0) fail("set the mode of", path, errno);
}

std::vector<std::string> PosixFileSystem::listFiles(const std::string& folder) {
  DIR* dir = calls_.opendir(folder.c_str());
  if (dir == nullptr) fail("list folder", folder, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = calls_.readdir(dir);
    if (entry == nullptr) break;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask for the entry itself.
      struct stat info {};
      regular = calls_.statEntry(dir, entry->d_name, &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  const int error = errno;
  calls_.closedir(dir);
  if (error != 0) fail("list folder", folder, error);
  return names;
}

std::uint64_t PosixFileSystem::fileSize(const std::string& path) {
  struct stat info {};
  if (calls_.stat(path.c_str(), &info) != 0) fail("read the size of", path, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

void PosixFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  if (calls_.renameNoReplace(from.c_str(), to.c_str()) != 0) {
    // EINVAL and ENOSYS: no RENAME_NOREPLACE here; EXDEV: some layered file
    // systems refuse it for files of a lower layer. link() still refuses to
    // replace.
    if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
      fail("rename " + from + " to", to, errno);
    }
    renameByLink(from, to, calls_);
  }
}

// link() fails on an existing name, which keeps the rename from replacing
// without a check-then-act race.
void renameByLink(const std::string& from, const std::string& to, SystemCalls& calls) {
  if (calls.link(from.c_str(), to.c_str()) != 0) fail("rename " + from + " to", to, errno);
  if (calls.unlink(from.c_str()) != 0) {
    const int error = errno;
    // Under both names the file would be finalised twice.
    calls.unlink(to.c_str());
    fail("remove the old name", from, error);
  }
}

void PosixFileSystem::deleteFile(const std::string& path) {
  // unlink needs no write permission on the file itself, so a read-only
  // file goes as well.
  if (calls_.unlink(path.c_str()) != 0) fail("delete", path, errno);
}

std::unique_ptr<OutputFile> PosixFileSystem::openForAppend(const std::string& path) {
  const int fd = calls_.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) fail("create", path, errno);
  struct stat identity {};
  if (calls_.fstat(fd, &identity) != 0) {
    const int error = errno;
    calls_.close(fd);
    fail("examine", path, error);
  }
  // The mode asked for has no world bits, but a strict umask takes the
  // group's read as well, and a file left by an older run may carry world
  // bits: a file of this user gets them set right. Another user's file (a
  // log that a link leads to) keeps its mode.
  const mode_t mode = identity.st_mode & 07777;
  const mode_t wanted = (mode & ~mode_t{0007}) | S_IRGRP;
  if (mode != wanted && identity.st_uid == ::geteuid() && ::fchmod(fd, wanted) != 0) {
    const int error = errno;
    calls_.close(fd);
    fail("set the mode of", path, error);
  }
  return std::make_unique<PosixOutputFile>(calls_, fd, path, identity);
}

void PosixFileSystem::allocateFile(const std::string& path, std::uint64_t size) {
  const int fd = calls_.open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("create", path, errno);
  struct Closer {
    SystemCalls& calls;
    int fd;
    ~Closer() { calls.close(fd); }
  } closer{calls_, fd};
  struct stat info {};
  if (calls_.fstat(fd, &info) != 0) fail("examine", path, errno);
  const auto had = static_cast<std::uint64_t>(info.st_size);
  if (size <= had) {
    if (size < had && calls_.ftruncate(fd, static_cast<off_t>(size)) != 0) {
      fail("cut back", path, errno);
    }
    return;
  }
  // Blocks taken now, not at a later write: the point of a reserve.
  if (const int error = calls_.fallocate(fd, 0, static_cast<off_t>(size))) {
    // A failed allocation may have taken part of the blocks.
    calls_.ftruncate(fd, static_cast<off_t>(had));
    fail("allocate " + std::to_string(size) + " bytes for", path, error);
  }
}

std::uint64_t PosixFileSystem::freeSpace(const std::string& folder) {
  struct statvfs info {};
  if (calls_.statvfs(folder.c_str(), &info) != 0) fail("examine the disk of", folder, errno);
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

ByteString PosixFileSystem::readFile(const std::string& path) {
  const ReadDescriptor file(calls_, path, 0, "open");
  ByteString content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = calls_.read(file.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A folder opens like a file and fails here with EISDIR.
    if (got < 0) fail("read", path, errno);
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

ByteString PosixFileSystem::readTail(const std::string& path, std::size_t count) {
  const ReadDescriptor file(calls_, path, 0, "open");
  struct stat info {};
  if (calls_.fstat(file.fd(), &info) != 0) fail("examine", path, errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t from = size - std::min<std::uint64_t>(size, count);
  ByteString tail(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t step = calls_.pread(file.fd(), tail.data() + got, tail.size() - got,
                                      static_cast<off_t>(from + got));
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) fail("read", path, errno);
    if (step == 0) break;  // cut shorter meanwhile
    got += static_cast<std::size_t>(step);
  }
  tail.resize(got);
  return tail;
}

std::string PosixFileSystem::resolveLinks(const std::string& path) {
  std::string current = path;
  // The kernel's own bound on links followed in one lookup.
  for (int links = 0; links < 40; ++links) {
    struct stat info {};
    if (calls_.lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = calls_.readlink(current.c_str(), target.data(), target.size());
    if (length < 0) fail("read the link", current, errno);
    target.resize(static_cast<std::size_t>(length));
    const auto slash = current.find_last_of('/');
    if ((!target.empty() && target.front() == '/') || slash == std::string::npos) {
      current = target;
    } else {
      current.resize(slash + 1);
      current += target;
    }
  }
  fail("follow the links of", path, ELOOP);
}

void PosixFileSystem::renameReplacing(const std::string& from, const std::string& to) {
  if (calls_.rename(from.c_str(), to.c_str()) != 0) fail("rename " + from + " to", to, errno);
}

}  // namespace drennik::posix
