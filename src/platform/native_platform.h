#pragma once

// The OS backend of this build (POSIX with systemd, or Win32), chosen by the
// build alone: the program's entry and the test fakes name no backend.

#include <memory>
#include <string>

#include "platform/asio/event_thread.h"
#include "platform/platform.h"

namespace drennik {

// The OS pieces of the running program: process information, clock, files
// and the data folder's watch, desktop, service control and, where there is
// one, the control channel.
class NativePlatform {
 public:
  virtual ~NativePlatform() = default;
  // The platform of the service object, with the sockets and the loop.
  virtual Platform view(SocketFactory& sockets, EventLoop& loop) = 0;
};

// Sets up the process before anything else runs.
void prepareNativeProcess();

// The OS pieces for this process, under the service identity that the
// service manager and the event log know the program by. Throws when the
// executable cannot be found.
std::unique_ptr<NativePlatform> makeNativePlatform(EventThread& eventThread, int argc, char** argv,
                                                   const std::string& serviceName,
                                                   const std::string& displayName);

// The file system of this OS, on its own.
std::unique_ptr<FileSystem> makeNativeFileSystem();

}  // namespace drennik
