#include "platform/win32/win32_file_system.h"

#include <windows.h>

#include <stdexcept>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {

namespace {

// A Win32 handle closed once, when it goes.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // True when the handle was open and closed without error.
  bool close() {
    if (!valid()) return false;
    const bool closed = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

class Win32OutputFile final : public OutputFile {
 public:
  Win32OutputFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  void write(const ByteString& bytes) override {
    if (!handle_.valid())
      throw std::runtime_error("cannot write " + path_ + ": the file is closed");
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const DWORD step = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!::WriteFile(handle_.get(), data, step, &written, nullptr)) {
        failWithLastError("write", path_);
      }
      if (written == 0) throw std::runtime_error("cannot write " + path_ + ": nothing written");
      data += written;
      left -= written;
    }
  }

  void close() override {
    if (!handle_.valid()) return;
    const bool flushed = ::FlushFileBuffers(handle_.get()) != 0;
    const DWORD flushError = ::GetLastError();
    const bool closed = handle_.close();
    if (!flushed) {
      ::SetLastError(flushError);
      failWithLastError("flush", path_);
    }
    if (!closed) failWithLastError("close", path_);
  }

 private:
  FileHandle handle_;
  std::string path_;
};

bool isMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool Win32FileSystem::folderExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (isMissing(::GetLastError())) return false;
    failWithLastError("examine", path);
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void Win32FileSystem::createFolder(const std::string& path) {
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr)) failWithLastError("create folder", path);
}

std::vector<std::string> Win32FileSystem::listFiles(const std::string& folder) {
  std::string pattern = folder;
  if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(widen(pattern).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) failWithLastError("list folder", folder);
  std::vector<std::string> names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.push_back(narrow(found.cFileName));
    }
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    ::SetLastError(error);
    failWithLastError("list folder", folder);
  }
  return names;
}

std::uint64_t Win32FileSystem::fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    failWithLastError("read the size of", path);
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void Win32FileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  // The content reaches the disk before the final name appears, so a file
  // under its final name is complete even after a power loss.
  {
    FileHandle file(::CreateFileW(widen(from).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) failWithLastError("open for flushing", from);
    if (!::FlushFileBuffers(file.get())) failWithLastError("flush", from);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    failWithLastError("rename " + from + " to", to);
  }
}

void Win32FileSystem::deleteFile(const std::string& path) {
  const std::wstring wide = widen(path);
  if (::DeleteFileW(wide.c_str())) return;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    // A read-only file goes once its read-only mark is taken off.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (::DeleteFileW(wide.c_str())) return;
      ::SetFileAttributesW(wide.c_str(), attributes);
    }
  }
  ::SetLastError(error);
  failWithLastError("delete", path);
}

std::unique_ptr<OutputFile> Win32FileSystem::openForAppend(const std::string& path) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) failWithLastError("create", path);
  return std::make_unique<Win32OutputFile>(handle, path);
}

}  // namespace drennik::win32
