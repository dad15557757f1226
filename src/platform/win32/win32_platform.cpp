/*
 * Builds the Windows pieces of the program into one object and hands them out as a Platform. The
 * factory near the end creates that object; view() then joins its members with the caller's
 * sockets and loop. The Platform points into the object, so the object must outlive it.
 */
#include "platform/win32/win32_platform.h"

#include <windows.h>

namespace drennik::win32 {

// Members are built in the order the class declares them, process_ first, which is why
// serviceControl_ and control_ can take their paths from it here.
Win32Platform::Win32Platform(EventThread& eventThread, const std::string& serviceName,
                             const std::string& displayName)
    : process_(Win32ProcessInfo::currentExecutable(), ::GetCommandLineW()),
      fileSyncs_(eventThread, files_),
      folderWatch_(eventThread),
      desktop_(eventThread),
      serviceControl_(
          serviceManager_, eventThread,
          ScmSettings{serviceName, displayName, kServiceDescription, process_.executablePath()}),
      control_(process_.programFolder()) {}

// Runs before the members are destroyed, so serviceManager_ is still there for finish().
Win32Platform::~Win32Platform() { serviceControl_.finish(); }

Platform Win32Platform::view(SocketFactory& sockets, EventLoop& loop) {
  return Platform{serviceControl_, sockets,  loop,      clock_,      files_,  folderWatch_,
                  desktop_,        process_, &control_, &fileSyncs_, nullptr, &statusEndpoint_};
}

}  // namespace drennik::win32

namespace drennik {

void prepareNativeProcess() {
  // Console output in UTF-8, as every text inside the program is.
  ::SetConsoleOutputCP(CP_UTF8);
}

std::unique_ptr<NativePlatform> makeNativePlatform(EventThread& eventThread, int /*argc*/,
                                                   char** /*argv*/, const std::string& serviceName,
                                                   const std::string& displayName) {
  // The arguments come from the UTF-16 command line, not from the ANSI argv.
  return std::make_unique<win32::Win32Platform>(eventThread, serviceName, displayName);
}

std::unique_ptr<FileSystem> makeNativeFileSystem() {
  return std::make_unique<win32::Win32FileSystem>();
}

}  // namespace drennik
