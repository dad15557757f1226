#pragma once

#include "platform/asio/event_thread.h"
#include "platform/asio/http_status_endpoint.h"
#include "platform/asio/threaded_file_syncs.h"
#include "platform/native_platform.h"
#include "platform/platform.h"
#include "platform/posix/control_socket.h"
#include "platform/posix/inotify_folder_watch.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_file_system.h"
#include "platform/posix/posix_process_info.h"
#include "platform/posix/posix_service_account.h"
#include "platform/posix/systemd_service_control.h"
#include "platform/posix/terminal_desktop.h"

namespace drennik::posix {

// Sets up the process: SIGPIPE ignored (a dropped link must not end the
// program), and the open-file limit raised to its hard limit, since every
// link holds a socket and a file.
void prepareProcess();

// The OS pieces of the program on a POSIX system with systemd, for the
// running process.
class PosixPlatform : public NativePlatform {
 public:
  // The service identity is the one systemd and the journal know the
  // program by. Reads the real executable and NOTIFY_SOCKET; throws when the
  // executable cannot be found.
  PosixPlatform(EventThread& eventThread, int argc, char** argv, const std::string& serviceName,
                const std::string& displayName);

  Platform view(SocketFactory& sockets, EventLoop& loop) override;

 private:
  PosixProcessInfo process_;
  PosixClock clock_;
  PosixFileSystem files_;
  asio_platform::ThreadedFileSyncs fileSyncs_;
  asio_platform::HttpStatusEndpoint statusEndpoint_;
  InotifyFolderWatch folderWatch_;
  TerminalDesktop desktop_;
  RealSystemdHost systemd_;
  SystemdServiceControl serviceControl_;
  PosixServiceAccount account_;
  // After the process info, so that the socket file goes before the lock.
  ControlSocket control_;
};

}  // namespace drennik::posix
