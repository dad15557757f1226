#pragma once

#include "platform/client_socket.h"
#include "platform/clock.h"
#include "platform/control_channel.h"
#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "platform/file_syncs.h"
#include "platform/file_system.h"
#include "platform/folder_watch.h"
#include "platform/process_info.h"
#include "platform/service_account.h"
#include "platform/service_control.h"
#include "platform/status_endpoint.h"

namespace drennik {

// Everything the service object reaches of its platform.
struct Platform {
  ServiceControl& serviceControl;
  SocketFactory& sockets;
  EventLoop& loop;
  Clock& clock;
  FileSystem& files;
  FolderWatch& folderWatch;
  Desktop& desktop;
  ProcessInfo& process;
  // None on a platform without a control channel.
  ControlChannel* control = nullptr;
  // None on a platform without worker threads: the syncs then run on the
  // event thread, in turn.
  FileSyncs* fileSyncs = nullptr;
  // None where --check cannot judge the service's access: it then checks
  // the INI file alone.
  ServiceAccount* account = nullptr;
  // None on a platform without an HTTP endpoint for metrics and health.
  StatusEndpoint* statusEndpoint = nullptr;
};

}  // namespace drennik
