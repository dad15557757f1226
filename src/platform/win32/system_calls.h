#pragma once

#include <windows.h>

#include <cstdint>

namespace drennik::win32 {

// The Win32 calls of the Windows file system, one virtual member each, so
// that a test can fail any one of them and see the order in which they are
// made. Each member has the contract of its namesake: its result, with the
// last error set on failure. This class makes the real calls; a test
// derives from it and forwards to it.
class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  virtual HANDLE createFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                            DWORD flags);
  virtual BOOL readFile(HANDLE file, void* data, DWORD size, DWORD* got);
  virtual BOOL writeFile(HANDLE file, const void* data, DWORD size, DWORD* written);
  // WriteFile at the end of the file as it is at that moment, whoever else
  // wrote to it meanwhile (the offset FILE_WRITE_TO_END_OF_FILE).
  virtual BOOL appendFile(HANDLE file, const void* data, DWORD size, DWORD* written);
  virtual BOOL flushFileBuffers(HANDLE file);
  // SetFilePointerEx to `size` from the start, then SetEndOfFile.
  virtual BOOL truncateFile(HANDLE file, std::uint64_t size);
  // SetFileInformationByHandle with FileAllocationInfo: takes `size` bytes
  // of blocks for the file without changing its end.
  virtual BOOL allocateBlocks(HANDLE file, std::uint64_t size);
  // GetDiskFreeSpaceExW: the bytes free to the calling user.
  virtual BOOL getDiskFreeSpace(const wchar_t* folder, std::uint64_t* free);
  virtual BOOL closeHandle(HANDLE handle);
  // GetFileAttributesExW with GetFileExInfoStandard.
  virtual BOOL getFileAttributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data);
  virtual BOOL setFileAttributes(const wchar_t* path, DWORD attributes);
  virtual BOOL createDirectory(const wchar_t* path);
  virtual BOOL moveFile(const wchar_t* from, const wchar_t* to, DWORD flags);
  virtual BOOL deleteFile(const wchar_t* path);
  // FindFirstFileExW with FindExInfoBasic and FindExSearchNameMatch.
  virtual HANDLE findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* found);
  virtual BOOL findNextFile(HANDLE search, WIN32_FIND_DATAW* found);
  virtual BOOL findClose(HANDLE search);
};

// The real calls, shared by every Win32FileSystem that is given no other.
SystemCalls& realSystemCalls();

}  // namespace drennik::win32
