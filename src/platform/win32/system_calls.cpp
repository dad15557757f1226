/*
 * Passes each member on to one or two Win32 calls, filling in the arguments the file system code
 * leaves at their defaults, such as security attributes and template file. No state is kept and no
 * error is translated: a failure comes back as the API's own result, with the last error still to
 * be read by the caller. Callers therefore have to read it before making another call.
 */
#include "platform/win32/system_calls.h"

namespace drennik::win32 {

HANDLE SystemCalls::createFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flags) {
  return ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

// At the end of the file this succeeds with `*got` at 0, so a read loop needs that test to stop.
BOOL SystemCalls::readFile(HANDLE file, void* data, DWORD size, DWORD* got) {
  return ::ReadFile(file, data, size, got, nullptr);
}

BOOL SystemCalls::writeFile(HANDLE file, const void* data, DWORD size, DWORD* written) {
  return ::WriteFile(file, data, size, written, nullptr);
}

BOOL SystemCalls::appendFile(HANDLE file, const void* data, DWORD size, DWORD* written) {
  // With a handle opened without FILE_FLAG_OVERLAPPED the write is finished on return, so this
  // structure may live on the stack.
  OVERLAPPED atEnd{};
  atEnd.Offset = 0xFFFFFFFF;
  atEnd.OffsetHigh = 0xFFFFFFFF;
  return ::WriteFile(file, data, size, written, &atEnd);
}

BOOL SystemCalls::flushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }

BOOL SystemCalls::truncateFile(HANDLE file, std::uint64_t size) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  // The file pointer stays at the new end, so a following writeFile continues there. If the move
  // fails, SetEndOfFile is skipped and the file keeps its length.
  return ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

BOOL SystemCalls::allocateBlocks(HANDLE file, std::uint64_t size) {
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation);
}

BOOL SystemCalls::getDiskFreeSpace(const wchar_t* folder, std::uint64_t* free) {
  ULARGE_INTEGER available{};
  // `*free` is left untouched on failure.
  if (!::GetDiskFreeSpaceExW(folder, &available, nullptr, nullptr)) return FALSE;
  *free = available.QuadPart;
  return TRUE;
}

BOOL SystemCalls::closeHandle(HANDLE handle) { return ::CloseHandle(handle); }

BOOL SystemCalls::getFileAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return ::GetFileAttributesExW(path, GetFileExInfoStandard, data);
}

BOOL SystemCalls::setFileAttributes(const wchar_t* path, DWORD attributes) {
  return ::SetFileAttributesW(path, attributes);
}

BOOL SystemCalls::createDirectory(const wchar_t* path) { return ::CreateDirectoryW(path, nullptr); }

BOOL SystemCalls::moveFile(const wchar_t* from, const wchar_t* to, DWORD flags) {
  return ::MoveFileExW(from, to, flags);
}

BOOL SystemCalls::deleteFile(const wchar_t* path) { return ::DeleteFileW(path); }

SystemCalls& realSystemCalls() {
  // Built at the first call, so it can be used during static initialisation too.
  static SystemCalls calls;
  return calls;
}

HANDLE SystemCalls::findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* found) {
  // The basic level leaves the short 8.3 name empty. Failure is INVALID_HANDLE_VALUE, not null.
  return ::FindFirstFileExW(pattern, FindExInfoBasic, found, FindExSearchNameMatch, nullptr, 0);
}

BOOL SystemCalls::findNextFile(HANDLE search, WIN32_FIND_DATAW* found) {
  // FALSE also marks the normal end of the listing; ERROR_NO_MORE_FILES tells it from a failure.
  return ::FindNextFileW(search, found);
}

BOOL SystemCalls::findClose(HANDLE search) { return ::FindClose(search); }

}  // namespace drennik::win32
