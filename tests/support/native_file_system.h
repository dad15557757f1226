#pragma once

#include <memory>

#include "platform/file_system.h"

namespace drennik::support {

// kOpenFilesCanVanish: whether a file that the program holds open can be
// moved or removed by others. POSIX systems allow it; Windows refuses while
// the program holds the file, so no ticket or log file vanishes under it
// there. kFollowsSymbolicLinks: whether the native file system follows
// symbolic links (resolveLinks); making one needs a privilege on Windows,
// and the file system there keeps the interface's default.
#ifdef _WIN32
inline constexpr bool kOpenFilesCanVanish = false;
inline constexpr bool kFollowsSymbolicLinks = false;
#else
inline constexpr bool kOpenFilesCanVanish = true;
inline constexpr bool kFollowsSymbolicLinks = true;
#endif

// The real file system of the platform the tests run on.
std::unique_ptr<FileSystem> nativeFileSystem();

}  // namespace drennik::support
