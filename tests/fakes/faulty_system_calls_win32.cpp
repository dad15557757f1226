// The Windows side of the fault-injecting system calls.

#include <algorithm>
#include <type_traits>

#include "fakes/faulty_system_calls.h"
#include "platform/win32/win32_file_system.h"
#include "platform/win32/win32_text.h"

namespace drennik::fakes {

namespace {

// The Win32 error of the same meaning as an errno.
DWORD win32ErrorOf(int error) {
  switch (error) {
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EIO:
      return ERROR_IO_DEVICE;
    // Both refusals map to one Win32 error, so the code above cannot tell them apart on Windows.
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_DIRECTORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    // Any errno not listed, such as EBUSY, arrives as this general failure. A test that depends on
    // a particular error needs a case of its own above.
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Asks the system directly, past the faults and the journal. A failed query counts as an empty
// file.
std::uint64_t sizeOf(HANDLE file) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

// A path with slashes, as the faults name them.
std::string slashed(const wchar_t* path) {
  std::string text = win32::narrow(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The two kinds of result signal failure differently: INVALID_HANDLE_VALUE is not null, so a plain
// test for zero would take a failed open for a success. A BOOL fails when it is zero.
template <typename Result>
bool failedResult(Result result) {
  if constexpr (std::is_same_v<Result, HANDLE>) {
    return result == INVALID_HANDLE_VALUE;
  } else {
    return !result;
  }
}

}  // namespace

template <typename Result>
Result FaultySystemCalls::noted(const std::string& line, Result result) {
  // Growing the journal may allocate and change the thread's last error, so it is saved first and
  // restored for the caller.
  const DWORD error = ::GetLastError();
  journal.push_back(failedResult(result) ? line + " failed" : line);
  ::SetLastError(error);
  return result;
}

template <typename Call>
auto FaultySystemCalls::forward(const std::string& call, const std::string& path,
                                const std::string& line, Call real) {
  using Result = decltype(real());
  // The real call is skipped on an injected failure. The last error is set before noted runs,
  // which preserves it, and the value returned is the one failedResult recognises for the type.
  if (const int error = injected(call, path)) {
    ::SetLastError(win32ErrorOf(error));
    if constexpr (std::is_same_v<Result, HANDLE>) {
      return noted(line, INVALID_HANDLE_VALUE);
    } else {
      return noted(line, Result{FALSE});
    }
  }
  return noted(line, real());
}

HANDLE FaultySystemCalls::createFile(const wchar_t* path, DWORD access, DWORD share,
                                     DWORD disposition, DWORD flags) {
  // Faults and the journal use the slashed name, so a test can write "data/" on every system; the
  // real call still gets the path as it was passed.
  const std::string name = slashed(path);
  return forward("open", name, "open " + shown(name), [&] {
    HANDLE handle = SystemCalls::createFile(path, access, share, disposition, flags);
    if (handle != INVALID_HANDLE_VALUE) paths_[handle] = name;
    return handle;
  });
}

BOOL FaultySystemCalls::writeFile(HANDLE file, const void* data, DWORD size, DWORD* written) {
  const std::string path = pathOf(file);
  // plannedWrite cuts this copy and leaves size alone. With partial 3, a write of 7 bytes passes 3
  // to the system and journals 3, while a failed write journals all 7. The cast back to DWORD
  // loses nothing, as the value only shrinks.
  std::size_t allowed = size;
  if (const int error = plannedWrite(file, path, allowed)) {
    ::SetLastError(win32ErrorOf(error));
    return noted(writeLine(path, size), BOOL{FALSE});
  }
  return noted(writeLine(path, allowed),
               SystemCalls::writeFile(file, data, static_cast<DWORD>(allowed), written));
}

BOOL FaultySystemCalls::flushFileBuffers(HANDLE file) {
  const std::string path = pathOf(file);
  return forward("fsync", path, "fsync " + shown(path),
                 [&] { return SystemCalls::flushFileBuffers(file); });
}

BOOL FaultySystemCalls::truncateFile(HANDLE file, std::uint64_t size) {
  const std::string path = pathOf(file);
  // Read before the call, which replaces the old size. The difference is then taken from the room
  // or given back to it: 100 bytes cut to 40 return 60.
  const std::uint64_t before = sizeOf(file);
  const BOOL result =
      forward("ftruncate", path, "ftruncate " + shown(path) + " " + std::to_string(size),
              [&] { return SystemCalls::truncateFile(file, size); });
  if (result) resized(path, before, size);
  return result;
}

BOOL FaultySystemCalls::allocateBlocks(HANDLE file, std::uint64_t size) {
  const std::string path = pathOf(file);
  // The room is taken when the end moves (truncateFile); here it is only
  // asked for.
  const std::uint64_t before = sizeOf(file);
  // The size passed in is the total for the file, not an addition to it. A file of 10 bytes asked
  // to hold 30 needs 20 more, and a smaller or equal size needs nothing.
  std::size_t growth = size > before ? static_cast<std::size_t>(size - before) : 0;
  const std::size_t wanted = growth;
  // A partial fit counts as a failure: a growth of 20 with room for 15 is cut to 15 and refused.
  // This check precedes the injected faults, so a call refused for lack of room does not count one
  // down.
  if (roomFor(path, growth) != 0 || growth < wanted) {
    ::SetLastError(ERROR_DISK_FULL);
    return noted("fallocate " + shown(path) + " " + std::to_string(size), BOOL{FALSE});
  }
  return forward("fallocate", path, "fallocate " + shown(path) + " " + std::to_string(size),
                 [&] { return SystemCalls::allocateBlocks(file, size); });
}

BOOL FaultySystemCalls::getDiskFreeSpace(const wchar_t* folder, std::uint64_t* free) {
  if (const int error = injected("statvfs", slashed(folder))) {
    ::SetLastError(win32ErrorOf(error));
    return FALSE;
  }
  // With a limited disk the real call is not made, and the room is told for any folder, whether or
  // not it matches diskPart_.
  if (diskRoom_) {
    *free = *diskRoom_;
    return TRUE;
  }
  return SystemCalls::getDiskFreeSpace(folder, free);
}

BOOL FaultySystemCalls::closeHandle(HANDLE handle) {
  // The handle is forgotten before the real close, because the system may give its value to
  // another file straight afterwards.
  const std::string path = released(handle);
  return noted("close " + shown(path), SystemCalls::closeHandle(handle));
}

// Not journalled: the log file and the folder checks ask often.
BOOL FaultySystemCalls::getFileAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  // Faults on "stat" still apply although successful and failed queries alike stay out of the
  // journal.
  if (const int error = injected("stat", slashed(path))) {
    ::SetLastError(win32ErrorOf(error));
    return FALSE;
  }
  return SystemCalls::getFileAttributes(path, data);
}

BOOL FaultySystemCalls::createDirectory(const wchar_t* path) {
  const std::string name = slashed(path);
  return forward("mkdir", name, "mkdir " + shown(name),
                 [&] { return SystemCalls::createDirectory(path); });
}

BOOL FaultySystemCalls::moveFile(const wchar_t* from, const wchar_t* to, DWORD flags) {
  const std::string source = slashed(from);
  // One Win32 call serves both kinds of move, and the flag picks the name that faults and journal
  // use. MOVEFILE_REPLACE_EXISTING gives "rename", even combined with other flags; without it the
  // name is "renameNoReplace". Faults are matched against the source path only.
  const std::string call = (flags & MOVEFILE_REPLACE_EXISTING) != 0 ? "rename" : "renameNoReplace";
  return forward(call, source, call + " " + shown(source) + " " + shown(slashed(to)),
                 [&] { return SystemCalls::moveFile(from, to, flags); });
}

BOOL FaultySystemCalls::deleteFile(const wchar_t* path) {
  const std::string name = slashed(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // The size has to be read while the file exists, and the direct query leaves faults on "stat"
  // untouched. It comes in two 32-bit halves, and the high one is widened before the shift: high 1
  // and low 5 make 4294967301. A failed query counts as 0 bytes.
  const std::uint64_t before =
      ::GetFileAttributesExW(path, GetFileExInfoStandard, &data)
          ? (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow
          : 0;
  const BOOL result = forward("unlink", name, "unlink " + shown(name),
                              [&] { return SystemCalls::deleteFile(path); });
  if (result) resized(name, before, 0);
  return result;
}

// Goes through the same mapping as the injected failures, so the text matches the error the code
// above receives.
std::string errorDescription(int error) { return win32::errorText(win32ErrorOf(error)); }

HANDLE FaultySystemCalls::findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* found) {
  std::string folder = slashed(pattern);
  // The search pattern ends in a wildcard, while faults and journal name the folder: "data\*"
  // becomes "data/", with its trailing slash kept.
  if (!folder.empty() && folder.back() == '*') folder.pop_back();
  return forward("opendir", folder, "opendir " + shown(folder), [&] {
    // This call already delivers the first entry, so a fault on "readdir" can strike from the
    // second entry on.
    HANDLE search = SystemCalls::findFirstFile(pattern, found);
    if (search != INVALID_HANDLE_VALUE) searches_[search] = folder;
    return search;
  });
}

// Journalled only when it fails: a listing reads many entries.
BOOL FaultySystemCalls::findNextFile(HANDLE search, WIN32_FIND_DATAW* found) {
  const auto folder = searches_.find(search);
  // The search handle leads back to its folder, which is what faults are matched against. An
  // unrecorded handle gives an empty path, matched only by faults with an empty path.
  const std::string path = folder != searches_.end() ? folder->second : std::string();
  if (const int error = injected("readdir", path)) {
    journal.push_back("readdir " + shown(path) + " failed");
    ::SetLastError(win32ErrorOf(error));
    return FALSE;
  }
  const BOOL more = SystemCalls::findNextFile(search, found);
  // The entry is dropped as soon as the real call returns no further entry, be it the end of the
  // listing or a failure.
  if (!more) searches_.erase(search);
  return more;
}

void useSystemCalls(FakePlatform& fake, FaultySystemCalls& calls) {
  calls.root = fake.folder.str();
  // The paths compared with root have been through slashed, and shown strips the root by a plain
  // text comparison. With backslashes left in, no prefix would match and the journal would show
  // full paths.
  std::replace(calls.root.begin(), calls.root.end(), '\\', '/');
  fake.files = std::make_unique<win32::Win32FileSystem>(calls);
}

}  // namespace drennik::fakes
