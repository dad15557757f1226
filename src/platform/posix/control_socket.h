#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/asio/asio_request_server.h"
#include "platform/asio/event_thread.h"
#include "platform/control_channel.h"

namespace drennik::posix {

// The control channel of a program folder: a unix stream socket named
// kSocketName in the folder, owner-only (mode 0600, so only the user that
// runs the instance, or root, may ask), and SIGHUP as the reopen request.
// A folder whose path is too long for a socket address is reached through
// /proc/self/fd. The socket file is removed when the channel goes; one left
// by a killed instance is replaced by the next one that holds the folder.
// Requests are served on a thread and io_context of the channel's own, so
// that no client, however many or fast, takes time from the links.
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
  void stop() override;
  std::optional<std::string> ask(const std::string& request) override;
  void watchLogReopen(CloseHandler onReopen) override;

  std::string path() const { return folder_ + "/" + kSocketName; }
  // Handlers the channel's thread has run: a test's measure of spinning.
  std::size_t handlersRun() const { return handlersRun_; }

 private:
  EventThread& eventThread_;
  std::string folder_;
  int folderFd_ = -1;  // held while listening, for the removal at the end
  bool listening_ = false;
  // Made with the channel, so that a start short of descriptors finds it
  // there when it listens.
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  std::atomic<std::size_t> handlersRun_{0};
  std::unique_ptr<asio_platform::RequestServer> server_;
  std::thread thread_;
};

}  // namespace drennik::posix
