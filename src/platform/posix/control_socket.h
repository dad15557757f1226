#pragma once

#include <optional>
#include <string>

#include "platform/asio/event_thread.h"
#include "platform/control_channel.h"

namespace drennik::posix {

// The control channel of a program folder: a unix stream socket named
// kSocketName in the folder, owner-only (mode 0600, so only the user that
// runs the instance, or root, may ask), and SIGHUP as the reopen request.
// A folder whose path is too long for a socket address is reached through
// /proc/self/fd. The socket file is removed when the channel goes; one left
// by a killed instance is replaced by the next one that holds the folder.
class ControlSocket : public ControlChannel {
 public:
  static constexpr const char* kSocketName = ".drennik.ctl";
  // A reply takes at most this long to arrive, however large.
  static constexpr int kReplySeconds = 30;

  ControlSocket(EventThread& eventThread, std::string programFolder);
  ~ControlSocket() override;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  void listen(ControlRequests& requests) override;
  std::optional<std::string> ask(const std::string& request) override;
  void watchLogReopen(CloseHandler onReopen) override;

  std::string path() const { return folder_ + "/" + kSocketName; }

 private:
  EventThread& eventThread_;
  std::string folder_;
  int folderFd_ = -1;  // held while listening, for the removal at the end
  bool listening_ = false;
};

}  // namespace drennik::posix
