#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/control_channel.h"

namespace drennik::win32 {

// The name of the control pipe of a program folder, keyed as the
// single-instance mutex is: "\\.\pipe\drennik-" and the folder's hash.
std::wstring controlPipeName(const std::string& folder);

// The security descriptor of the control pipe, as SDDL: full access for
// the account `accountSid` (a SID as text), for LocalSystem and for the
// Administrators, nobody else, and nothing inherited from a default DACL.
std::wstring controlPipeSecurity(const std::wstring& accountSid);

// The SID of the account this process runs as, as text. Throws when the
// process's token cannot be read.
std::wstring currentAccountSid();

// The control channel of a program folder: a local named pipe that only
// the account the instance runs as, LocalSystem and the Administrators may
// open. The first instance is made with FILE_FLAG_FIRST_PIPE_INSTANCE, so
// that a pipe of that name that another program made first is a failure,
// not a place to send the operators' requests to. Requests are served on a
// thread and io_context of the channel's own, one request and one reply
// per connection, at most kMaxConnections at once, each dropped after
// kIdleSeconds without progress (see RequestLimits). Windows has no signal
// for reopening the log file: watchLogReopen does nothing.
class ControlPipe : public ControlChannel {
 public:
  // A reply takes at most this long to arrive, however large.
  static constexpr int kReplySeconds = 30;
  // How long ask() waits for a free connection while the instance serves
  // as many as it may: longer than an idle one is kept, so that a client
  // behind silent ones is served.
  static constexpr int kBusySeconds = 10;

  explicit ControlPipe(std::string programFolder);
  // NOLINTNEXTLINE(bugprone-exception-escape): only a failed wake-up of its thread throws
  ~ControlPipe() override;
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  void listen(ControlRequests& requests) override;
  void stop() override;
  std::optional<std::string> ask(const std::string& request) override;
  void watchLogReopen(CloseHandler onReopen) override;

  std::wstring name() const { return controlPipeName(folder_); }

 private:
  class Server;

  std::string folder_;
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace drennik::win32
