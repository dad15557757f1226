#include "platform/win32/win32_file_system.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {

// The ticket files a Win32FileSystem holds open, by the path they were
// opened under. A ticket file's name opened again in the second of its
// rotation meets the file of that name still open, until the worker that
// closes it is done; its sharing refuses a second writer, so the new file
// goes on through a duplicate of that handle instead.
class OpenFiles {
 public:
  void add(const std::string& path, HANDLE handle) {
    const std::lock_guard lock(mutex_);
    open_.emplace(path, handle);
  }
  // A duplicate of a handle open under `path`, with the same access; or
  // INVALID_HANDLE_VALUE when none is open here.
  HANDLE duplicate(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = open_.find(path);
    if (found == open_.end()) return INVALID_HANDLE_VALUE;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), found->second, ::GetCurrentProcess(), &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
      return INVALID_HANDLE_VALUE;
    }
    return copy;
  }
  // Closes the handle, once nobody can be duplicating it. True when it
  // closed without error.
  bool close(SystemCalls& calls, HANDLE handle) {
    const std::lock_guard lock(mutex_);
    for (auto at = open_.begin(); at != open_.end(); ++at) {
      if (at->second == handle) {
        open_.erase(at);
        break;
      }
    }
    return calls.closeHandle(handle) != 0;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, HANDLE> open_;
};

namespace {

// A Win32 handle closed once, when it goes.
class FileHandle {
 public:
  FileHandle(SystemCalls& calls, HANDLE handle) : calls_(calls), handle_(handle) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Lets go of the handle without closing it.
  void release() { handle_ = INVALID_HANDLE_VALUE; }
  // True when the handle was open and closed without error.
  bool close() {
    if (!valid()) return false;
    const bool closed = calls_.closeHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  SystemCalls& calls_;
  HANDLE handle_;
};

bool isMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The volume and the file index of an open file: what its name must still
// lead to.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool identityOf(HANDLE file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file, &information)) return false;
  identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
              information.nFileIndexLow};
  return true;
}

// A read of a file that others may go on writing meanwhile (the log file,
// say).
HANDLE openForReading(SystemCalls& calls, const std::string& path) {
  return calls.createFile(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

class Win32OutputFile final : public OutputFile {
 public:
  // `size` is where the writes start, the end of the file at open. A
  // `shared` file may grow by others' writes: each write goes to the end.
  Win32OutputFile(SystemCalls& calls, std::shared_ptr<OpenFiles> openFiles, HANDLE handle,
                  std::string path, std::uint64_t size, FileIdentity identity, bool shared)
      : calls_(calls),
        openFiles_(std::move(openFiles)),
        handle_(handle),
        path_(std::move(path)),
        size_(size),
        identity_(identity),
        shared_(shared) {
    if (!shared_) openFiles_->add(path_, handle_);
  }
  ~Win32OutputFile() override {
    if (valid()) openFiles_->close(calls_, handle_);
  }
  Win32OutputFile(const Win32OutputFile&) = delete;
  Win32OutputFile& operator=(const Win32OutputFile&) = delete;

  void write(std::string_view bytes) override {
    if (!valid()) throw std::runtime_error("cannot write " + path_ + ": the file is closed");
    if (shared_) {
      // Where this write starts, for the undo: others may have appended.
      LARGE_INTEGER end{};
      if (!::GetFileSizeEx(handle_, &end)) failWithLastError("write", path_);
      size_ = static_cast<std::uint64_t>(end.QuadPart);
    }
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const DWORD step = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD written = 0;
      const BOOL wrote = shared_ ? calls_.appendFile(handle_, data, step, &written)
                                 : calls_.writeFile(handle_, data, step, &written);
      if (!wrote || written == 0) undo();
      data += written;
      left -= written;
    }
    size_ += bytes.size();
  }

  bool standsUnderItsName() override {
    if (!valid()) return false;
    // No access asked and every sharing allowed: the open meets no lock of
    // ours or of anyone else.
    FileHandle named(calls_,
                     calls_.createFile(widen(path_).c_str(), 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!named.valid()) {
      if (isMissing(::GetLastError())) return false;
      failWithLastError("examine", path_);
    }
    FileIdentity found;
    if (!identityOf(named.get(), found)) failWithLastError("examine", path_);
    return found == identity_;
  }

  void close() override {
    if (!valid()) return;
    const bool flushed = calls_.flushFileBuffers(handle_) != 0;
    const DWORD flushError = ::GetLastError();
    const bool closed = openFiles_->close(calls_, handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!flushed) {
      ::SetLastError(flushError);
      failWithLastError("sync", path_);
    }
    if (!closed) failWithLastError("close", path_);
  }

 private:
  // Part of the bytes may have reached the file: it is cut back, so that
  // the next write does not run into half a record. Always throws.
  [[noreturn]] void undo() {
    const DWORD error = ::GetLastError();
    if (!calls_.truncateFile(handle_, size_)) {
      const std::string undoError = errorText(::GetLastError());
      throw std::runtime_error("cannot write " + path_ + ": " + errorText(error) +
                               "; nor cut it back to its " + std::to_string(size_) +
                               " bytes before the write: " + undoError);
    }
    ::SetLastError(error);
    failWithLastError("write", path_);
  }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  SystemCalls& calls_;
  std::shared_ptr<OpenFiles> openFiles_;
  HANDLE handle_;
  std::string path_;
  std::uint64_t size_;
  FileIdentity identity_;
  bool shared_;
};

}  // namespace

bool Win32FileSystem::folderExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!calls_.getFileAttributes(widen(path).c_str(), &data)) {
    if (isMissing(::GetLastError())) return false;
    failWithLastError("examine", path);
  }
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void Win32FileSystem::createFolder(const std::string& path) {
  if (!calls_.createDirectory(widen(path).c_str())) failWithLastError("create folder", path);
}

std::vector<std::string> Win32FileSystem::listFiles(const std::string& folder) {
  std::string pattern = folder;
  if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found{};
  HANDLE search = calls_.findFirstFile(widen(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) failWithLastError("list folder", folder);
  std::vector<std::string> names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.push_back(narrow(found.cFileName));
    }
  } while (calls_.findNextFile(search, &found));
  const DWORD error = ::GetLastError();
  calls_.findClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    ::SetLastError(error);
    failWithLastError("list folder", folder);
  }
  return names;
}

std::uint64_t Win32FileSystem::fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!calls_.getFileAttributes(widen(path).c_str(), &data)) {
    failWithLastError("read the size of", path);
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void Win32FileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists; with
  // write-through it returns once the new name is on disk.
  if (!calls_.moveFile(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    failWithLastError("rename " + from + " to", to);
  }
}

void Win32FileSystem::syncPath(const std::string& path) {
  // A folder's entries: every rename here is written through already; an
  // empty working file whose deletion a power cut undoes is deleted again
  // at the next pass.
  if (folderExists(path)) return;
  FileHandle file(calls_, calls_.createFile(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) failWithLastError("open for sync", path);
  if (!calls_.flushFileBuffers(file.get())) failWithLastError("sync", path);
}

void Win32FileSystem::deleteFile(const std::string& path) {
  const std::wstring wide = widen(path);
  if (calls_.deleteFile(wide.c_str())) return;
  const DWORD error = ::GetLastError();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (error == ERROR_ACCESS_DENIED && calls_.getFileAttributes(wide.c_str(), &data) &&
      (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // A read-only file goes once its read-only mark is taken off.
    const DWORD attributes = data.dwFileAttributes;
    if (calls_.setFileAttributes(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (calls_.deleteFile(wide.c_str())) return;
      calls_.setFileAttributes(wide.c_str(), attributes);
    }
  }
  ::SetLastError(error);
  failWithLastError("delete", path);
}

// Grows the file from `from` to `to` bytes with written zeros; cut back to
// `from` when a write fails.
void Win32FileSystem::writeZeros(HANDLE file, const std::string& path, std::uint64_t from,
                                 std::uint64_t to) {
  static const std::vector<char> kZeros(std::size_t{1} << 20, '\0');
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(from);
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) failWithLastError("examine", path);
  for (std::uint64_t at = from; at < to;) {
    const auto step = static_cast<DWORD>(std::min<std::uint64_t>(kZeros.size(), to - at));
    DWORD written = 0;
    if (!calls_.writeFile(file, kZeros.data(), step, &written) || written == 0) {
      const DWORD error = ::GetLastError();
      calls_.truncateFile(file, from);
      ::SetLastError(error);
      failWithLastError("allocate " + std::to_string(to) + " bytes for", path);
    }
    at += written;
  }
}

void Win32FileSystem::allocateFile(const std::string& path, std::uint64_t size) {
  FileHandle file(calls_, calls_.createFile(widen(path).c_str(), GENERIC_WRITE, 0, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) failWithLastError("create", path);
  LARGE_INTEGER had{};
  if (!::GetFileSizeEx(file.get(), &had)) failWithLastError("examine", path);
  const auto before = static_cast<std::uint64_t>(had.QuadPart);
  // The blocks first, so that a disk without the room fails here and not
  // at a later write; the end then covers them, which is no sparse file.
  if (size > before && !calls_.allocateBlocks(file.get(), size)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) {
      // A file system (or Wine) without the call: zeros written take the
      // blocks as surely.
      writeZeros(file.get(), path, before, size);
      return;
    }
    calls_.allocateBlocks(file.get(), before);
    ::SetLastError(error);
    failWithLastError("allocate " + std::to_string(size) + " bytes for", path);
  }
  if (size != before && !calls_.truncateFile(file.get(), size)) {
    const DWORD error = ::GetLastError();
    calls_.truncateFile(file.get(), before);
    ::SetLastError(error);
    failWithLastError("allocate " + std::to_string(size) + " bytes for", path);
  }
}

std::uint64_t Win32FileSystem::freeSpace(const std::string& folder) {
  std::uint64_t free = 0;
  if (!calls_.getDiskFreeSpace(widen(folder).c_str(), &free)) {
    failWithLastError("examine the disk of", folder);
  }
  return free;
}

Win32FileSystem::Win32FileSystem(SystemCalls& calls)
    : calls_(calls), openFiles_(std::make_shared<OpenFiles>()) {}

std::unique_ptr<OutputFile> Win32FileSystem::openForAppend(const std::string& path) {
  return open(path, false);
}

std::unique_ptr<OutputFile> Win32FileSystem::openSharedForAppend(const std::string& path) {
  return open(path, true);
}

std::unique_ptr<OutputFile> Win32FileSystem::open(const std::string& path, bool shared) {
  // Others may read, but not write, move or delete it: no ticket can be
  // lost to a file taken away while open, and with this handle the only
  // writer, its file pointer at the end is where every write lands. A
  // shared file lets others write too; its writes go to the end as it is.
  const DWORD share = shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  const std::wstring wide = widen(path);
  HANDLE handle =
      calls_.createFile(wide.c_str(), GENERIC_WRITE, share, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE && !shared && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    handle = openFiles_->duplicate(path);
    // Closed in the meantime: the name is free again.
    if (handle == INVALID_HANDLE_VALUE) {
      handle =
          calls_.createFile(wide.c_str(), GENERIC_WRITE, share, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    }
  }
  if (handle == INVALID_HANDLE_VALUE) failWithLastError("create", path);
  FileHandle owned(calls_, handle);
  LARGE_INTEGER end{};
  FileIdentity identity;
  if (!::SetFilePointerEx(handle, LARGE_INTEGER{}, &end, FILE_END) ||
      !identityOf(handle, identity)) {
    failWithLastError("examine", path);
  }
  auto file = std::make_unique<Win32OutputFile>(
      calls_, openFiles_, handle, path, static_cast<std::uint64_t>(end.QuadPart), identity, shared);
  owned.release();
  return file;
}

ByteString Win32FileSystem::readFile(const std::string& path) {
  FileHandle file(calls_, openForReading(calls_, path));
  if (!file.valid()) failWithLastError("open", path);
  ByteString content;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!calls_.readFile(file.get(), buffer, sizeof buffer, &got)) failWithLastError("read", path);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

ByteString Win32FileSystem::readTail(const std::string& path, std::size_t count) {
  FileHandle file(calls_, openForReading(calls_, path));
  if (!file.valid()) failWithLastError("open", path);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) failWithLastError("examine", path);
  const auto whole = static_cast<std::uint64_t>(size.QuadPart);
  const std::uint64_t from = whole - std::min<std::uint64_t>(whole, count);
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(from);
  if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) failWithLastError("read", path);
  ByteString tail(static_cast<std::size_t>(whole - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const std::size_t left = tail.size() - got;
    const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD step = 0;
    if (!calls_.readFile(file.get(), tail.data() + got, want, &step)) {
      failWithLastError("read", path);
    }
    if (step == 0) break;  // cut shorter meanwhile
    got += step;
  }
  tail.resize(got);
  return tail;
}

void Win32FileSystem::renameReplacing(const std::string& from, const std::string& to) {
  if (!calls_.moveFile(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    failWithLastError("rename " + from + " to", to);
  }
}

}  // namespace drennik::win32
