#pragma once

#include <string>

#include "platform/asio/event_thread.h"
#include "platform/asio/http_status_endpoint.h"
#include "platform/asio/threaded_file_syncs.h"
#include "platform/native_platform.h"
#include "platform/win32/control_pipe.h"
#include "platform/win32/scm_service_control.h"
#include "platform/win32/win32_clock.h"
#include "platform/win32/win32_desktop.h"
#include "platform/win32/win32_file_system.h"
#include "platform/win32/win32_folder_watch.h"
#include "platform/win32/win32_process_info.h"

namespace drennik::win32 {

// The text of the service in the service manager's list.
inline constexpr const char* kServiceDescription =
    "Collects the call tickets of the PBXs listed in its INI file into its data folder.";

// The OS pieces of the program on Windows, for the running process.
class Win32Platform : public NativePlatform {
 public:
  // Reads the executable's path and the command line; throws when the
  // executable cannot be found.
  Win32Platform(EventThread& eventThread, const std::string& serviceName,
                const std::string& displayName);
  // The service manager learns that the service has stopped.
  ~Win32Platform() override;

  Platform view(SocketFactory& sockets, EventLoop& loop) override;

 private:
  Win32ProcessInfo process_;
  Win32Clock clock_;
  Win32FileSystem files_;
  asio_platform::ThreadedFileSyncs fileSyncs_;
  asio_platform::HttpStatusEndpoint statusEndpoint_;
  Win32FolderWatch folderWatch_;
  Win32Desktop desktop_;
  RealServiceManagerHost serviceManager_;
  ScmServiceControl serviceControl_;
  // After the process info, so that the pipe goes before the instance's
  // claim.
  ControlPipe control_;
};

}  // namespace drennik::win32
