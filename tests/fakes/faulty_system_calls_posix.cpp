// The POSIX side of the fault-injecting system calls.

#include <algorithm>
#include <cstring>

#include "fakes/faulty_system_calls.h"
#include "platform/posix/posix_file_system.h"

namespace drennik::fakes {

template <typename Result>
Result FaultySystemCalls::noted(const std::string& line, Result result) {
  // Growing the journal may allocate and change errno, so the error of the call is saved first and
  // put back for the caller.
  const int error = errno;
  journal.push_back(result < 0 ? line + " failed" : line);
  errno = error;
  return result;
}

template <typename Call>
auto FaultySystemCalls::forward(const std::string& call, const std::string& path,
                                const std::string& line, Call real) {
  using Result = decltype(real());
  // An injected failure skips the real call altogether, so nothing changes on disk. Result{-1} and
  // the sign test in noted suit only calls that report failure as -1; opendir, readdir and
  // fallocate report theirs otherwise and do their own journaling.
  if (const int error = injected(call, path)) {
    errno = error;
    return noted(line, Result{-1});
  }
  return noted(line, real());
}

int FaultySystemCalls::open(const char* path, int flags, mode_t mode) {
  return forward("open", path, "open " + shown(path), [&] {
    const int fd = SystemCalls::open(path, flags, mode);
    // Recorded only after a successful open, so that later calls on the descriptor can be matched
    // and journaled by path. The entry lasts until close releases it.
    if (fd >= 0) paths_[fd] = path;
    return fd;
  });
}

ssize_t FaultySystemCalls::write(int fd, const void* data, std::size_t size) {
  const std::string path = pathOf(fd);
  // plannedWrite may cut size, and both the journal line and the real write use the cut value.
  // With partial 3, a write of 7 bytes is journaled as 3 and returns the real short count; the
  // next write on the descriptor fails and is journaled with its full size.
  if (const int error = plannedWrite(fd, path, size)) {
    errno = error;
    return noted(writeLine(path, size), ssize_t{-1});
  }
  return noted(writeLine(path, size), SystemCalls::write(fd, data, size));
}

int FaultySystemCalls::fsync(int fd) {
  const std::string path = pathOf(fd);
  return forward("fsync", path, "fsync " + shown(path), [&] { return SystemCalls::fsync(fd); });
}

int FaultySystemCalls::startWriteback(int fd, off_t offset, off_t length) {
  const std::string path = pathOf(fd);
  return forward(
      "startWriteback", path,
      "startWriteback " + shown(path) + " " + std::to_string(offset) + " " + std::to_string(length),
      [&] { return SystemCalls::startWriteback(fd, offset, length); });
}

namespace {

// Asks the system directly, so the query uses up no fault and leaves no journal line. A failed
// query counts as an empty file.
std::uint64_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

int FaultySystemCalls::ftruncate(int fd, off_t size) {
  const std::string path = pathOf(fd);
  // The old size is gone once the call succeeds, so it is read first. A cut from 100 to 40 bytes
  // gives 60 back to the room, and an extension takes room.
  const std::uint64_t before = sizeOf(fd);
  const int result =
      forward("ftruncate", path, "ftruncate " + shown(path) + " " + std::to_string(size),
              [&] { return SystemCalls::ftruncate(fd, size); });
  if (result == 0) resized(path, before, static_cast<std::uint64_t>(size));
  return result;
}

// posix_fallocate returns its error rather than setting errno.
int FaultySystemCalls::fallocate(int fd, off_t offset, off_t length) {
  const std::string path = pathOf(fd);
  const std::string line = "fallocate " + shown(path) + " " + std::to_string(length);
  const std::uint64_t before = sizeOf(fd);
  const auto after = static_cast<std::uint64_t>(offset + length);
  // Only bytes past the current end need room; a range inside the file has a growth of 0.
  std::size_t growth = after > before ? static_cast<std::size_t>(after - before) : 0;
  const std::size_t wanted = growth;
  int error = injected("fallocate", path);
  // An allocation is all or nothing, so a growth that roomFor had to cut is a failure too. For a
  // file of 10 bytes, offset 0 and length 30 need 20 more; with room for 15 the result is ENOSPC
  // and no room is taken.
  if (error == 0 && (roomFor(path, growth) != 0 || growth < wanted)) error = ENOSPC;
  const int result = error != 0 ? error : SystemCalls::fallocate(fd, offset, length);
  // Allocation never shortens a file, so a range that ends before the old end leaves the room as
  // it was.
  if (result == 0) resized(path, before, std::max(before, after));
  // noted is of no use here: it looks for negative results, while an error returned by this call
  // is positive.
  journal.push_back(result != 0 ? line + " failed" : line);
  return result;
}

int FaultySystemCalls::statvfs(const char* path, struct statvfs* info) {
  if (const int error = injected("statvfs", path)) {
    errno = error;
    return -1;
  }
  const int result = SystemCalls::statvfs(path, info);
  if (result == 0 && diskRoom_) {
    // With a fragment size of 1, f_bavail counts bytes and can carry the room unchanged. This
    // applies to any path asked about, not just those under diskPart_.
    info->f_frsize = 1;
    info->f_bavail = static_cast<fsblkcnt_t>(*diskRoom_);
  }
  return result;
}

int FaultySystemCalls::close(int fd) {
  // The bookkeeping goes before the real close, because the system may hand out the same number
  // again as soon as it is free. It is dropped even if the close then fails.
  const std::string path = released(fd);
  return noted("close " + shown(path), SystemCalls::close(fd));
}

// Not journalled: the log file and the folder checks stat often.
int FaultySystemCalls::stat(const char* path, struct stat* info) {
  if (const int error = injected("stat", path)) {
    errno = error;
    return -1;
  }
  return SystemCalls::stat(path, info);
}

int FaultySystemCalls::mkdir(const char* path, mode_t mode) {
  return forward("mkdir", path, "mkdir " + shown(path),
                 [&] { return SystemCalls::mkdir(path, mode); });
}

int FaultySystemCalls::renameNoReplace(const char* from, const char* to) {
  // Faults are matched against the source path alone; one that names only the target does not
  // fire. The same holds for rename and link.
  return forward("renameNoReplace", from, "renameNoReplace " + shown(from) + " " + shown(to),
                 [&] { return SystemCalls::renameNoReplace(from, to); });
}

int FaultySystemCalls::rename(const char* from, const char* to) {
  return forward("rename", from, "rename " + shown(from) + " " + shown(to),
                 [&] { return SystemCalls::rename(from, to); });
}

int FaultySystemCalls::link(const char* from, const char* to) {
  return forward("link", from, "link " + shown(from) + " " + shown(to),
                 [&] { return SystemCalls::link(from, to); });
}

int FaultySystemCalls::unlink(const char* path) {
  struct stat info {};
  // The size must be read while the name still exists. The global stat is used so that faults on
  // "stat" are neither triggered nor counted down here.
  const std::uint64_t before =
      ::stat(path, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const int result =
      forward("unlink", path, "unlink " + shown(path), [&] { return SystemCalls::unlink(path); });
  if (result == 0) resized(path, before, 0);
  return result;
}

DIR* FaultySystemCalls::opendir(const char* path) {
  if (const int error = injected("opendir", path)) {
    journal.push_back("opendir " + shown(path) + " failed");
    // errno is set after the journal entry, since adding the entry could overwrite it.
    errno = error;
    return nullptr;
  }
  DIR* dir = SystemCalls::opendir(path);
  journal.push_back("opendir " + shown(path) + (dir == nullptr ? " failed" : ""));
  if (dir != nullptr) folders_[dir] = path;
  return dir;
}

// Journalled only when it fails: a listing reads many entries.
dirent* FaultySystemCalls::readdir(DIR* dir) {
  const auto folder = folders_.find(dir);
  // The path matched is that of the folder, not of an entry. A listing that is not recorded has an
  // empty path, which only faults with an empty path match.
  const std::string path = folder != folders_.end() ? folder->second : std::string();
  if (const int error = injected("readdir", path)) {
    journal.push_back("readdir " + shown(path) + " failed");
    // A null result alone means the end of the listing; the nonzero errno is what tells the caller
    // of a failure.
    errno = error;
    return nullptr;
  }
  return SystemCalls::readdir(dir);
}

int FaultySystemCalls::closedir(DIR* dir) {
  // Erased before the real call, as a later opendir may return the same pointer for another
  // folder.
  folders_.erase(dir);
  return SystemCalls::closedir(dir);
}

int FaultySystemCalls::lstat(const char* path, struct stat* info) {
  if (const int error = injected("lstat", path)) {
    errno = error;
    return -1;
  }
  return SystemCalls::lstat(path, info);
}

ssize_t FaultySystemCalls::readlink(const char* path, char* target, std::size_t size) {
  return forward("readlink", path, "readlink " + shown(path),
                 [&] { return SystemCalls::readlink(path, target, size); });
}

std::string errorDescription(int error) { return std::strerror(error); }

void useSystemCalls(FakePlatform& fake, FaultySystemCalls& calls) {
  // Journal lines show paths relative to this root, so tests can compare them without knowing
  // where the fake's folder lies.
  calls.root = fake.folder.str();
  fake.files = std::make_unique<posix::PosixFileSystem>(calls);
}

}  // namespace drennik::fakes
