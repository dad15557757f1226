#include "platform/win32/control_pipe.h"

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/asio/request_session.h"
#include "platform/win32/win32_process_info.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {

namespace {

using asio_platform::RequestLimits;
using Pipe = asio::windows::stream_handle;
using Session = asio_platform::RequestSession<Pipe>;
using SteadyClock = std::chrono::steady_clock;

constexpr const wchar_t* kLocalSystem = L"S-1-5-18";
// A failed instance is made again after this pause, not at once.
constexpr int kRetryMilliseconds = 250;
constexpr DWORD kBufferSize = 64 * 1024;

std::runtime_error failure(const std::string& what, DWORD error) {
  return std::runtime_error(what + ": " + errorText(error));
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

DWORD millisecondsUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<DWORD>(std::max<long long>(0, left));
}

// Runs one overlapped read or write of the client's pipe to its end, at
// most until `deadline`. The call's error, ERROR_TIMEOUT when it took too
// long, 0 when it went through; `bytes` what it moved.
template <class Call>
DWORD transfer(HANDLE pipe, SteadyClock::time_point deadline, DWORD& bytes, Call call) {
  const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (event.get() == nullptr) return ::GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  bytes = 0;
  if (!call(&overlapped)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
    if (::WaitForSingleObject(event.get(), millisecondsUntil(deadline)) == WAIT_TIMEOUT) {
      ::CancelIoEx(pipe, &overlapped);
      ::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
      return ERROR_TIMEOUT;
    }
  }
  if (!::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE)) return ::GetLastError();
  return 0;
}

}  // namespace

std::wstring controlPipeName(const std::string& folder) {
  return L"\\\\.\\pipe\\" + programFolderKey(folder);
}

std::wstring controlPipeSecurity(const std::wstring& accountSid) {
  // P: the DACL is protected, so none of a parent's ACEs join it.
  std::wstring text = L"D:P(A;;FA;;;" + accountSid + L")";
  if (accountSid != kLocalSystem) text += L"(A;;FA;;;SY)";
  return text + L"(A;;FA;;;BA)";
}

std::wstring currentAccountSid() {
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    throw failure("cannot read the account of this process", ::GetLastError());
  }
  const Handle token(opened);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw failure("cannot read the account of this process", ::GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    throw failure("cannot read the account of this process", ::GetLastError());
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Lives on the channel's thread: one pipe instance waits for a client
// while fewer than kMaxConnections are served; each connected instance
// becomes a session, and a new instance waits in its place.
class ControlPipe::Server : public std::enable_shared_from_this<Server> {
 public:
  // Makes the first instance now, so that a name that another program
  // holds, or a descriptor Windows refuses, fails the listen.
  Server(asio::io_context& io, std::wstring name, const std::wstring& security,
         std::shared_ptr<EventThread::Answer> answer)
      : io_(io), name_(std::move(name)), retry_(io), answer_(std::move(answer)) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      throw failure("cannot make the security descriptor of " + narrow(name_), ::GetLastError());
    }
    HANDLE first = createInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    if (first == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      ::LocalFree(descriptor_);
      // Access denied: an instance of that name is there, not ours.
      throw failure("cannot create the control pipe " + narrow(name_) +
                        (error == ERROR_ACCESS_DENIED ? " (another program holds its name)" : ""),
                    error);
    }
    first_.emplace(io_, first);
  }
  ~Server() { ::LocalFree(descriptor_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start() { offer(); }

  // Closes the waiting instance; a retry that is due finds nothing to do,
  // and the sessions end with the io_context.
  void close() {
    *alive_ = false;
    asio::error_code ignored;
    if (waiting_) waiting_->close(ignored);
  }

 private:
  HANDLE createInstance(DWORD firstFlag) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_, FALSE};
    return ::CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | firstFlag,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        RequestLimits::kMaxConnections, kBufferSize, kBufferSize, 0, &attributes);
  }

  // One instance waits for a client at a time; none while kMaxConnections
  // are served (the clients then wait for the pipe).
  void offer() {
    if (!*alive_ || waiting_ || connections_ >= RequestLimits::kMaxConnections) return;
    if (first_) {
      waiting_ = std::move(first_);
      first_.reset();
    } else {
      HANDLE instance = createInstance(0);
      if (instance == INVALID_HANDLE_VALUE) return pause();
      waiting_.emplace(io_, instance);
    }
    asio::windows::overlapped_ptr connect(io_, [self = shared_from_this(), alive = alive_](
                                                   const asio::error_code& error, std::size_t) {
      if (!*alive) return;
      self->connected(error);
    });
    const BOOL done = ::ConnectNamedPipe(waiting_->native_handle(), connect.get());
    const DWORD error = ::GetLastError();
    if (!done && error == ERROR_PIPE_CONNECTED) {
      // The client came before the wait: no completion is queued for it.
      connect.complete(asio::error_code(), 0);
    } else if (!done && error != ERROR_IO_PENDING) {
      connect.complete(asio::error_code(static_cast<int>(error), asio::system_category()), 0);
    } else {
      connect.release();
    }
  }

  void connected(const asio::error_code& error) {
    Pipe pipe = std::move(*waiting_);
    waiting_.reset();
    if (error == asio::error::operation_aborted) return;
    if (error.value() == ERROR_NO_DATA) {
      // A client that connected and left before it was seen.
      return offer();
    }
    if (error) return pause();
    ++connections_;
    std::make_shared<Session>(std::move(pipe), answer_,
                              [self = shared_from_this(), alive = alive_] {
                                --self->connections_;
                                if (*alive) self->offer();
                              })
        ->start();
    offer();
  }

  // An instance that cannot be made or waited on now is tried again a
  // little later, not at once.
  void pause() {
    retry_.expires_after(std::chrono::milliseconds(kRetryMilliseconds));
    retry_.async_wait([self = shared_from_this(), alive = alive_](const asio::error_code& error) {
      if (!*alive || error) return;
      self->offer();
    });
  }

  asio::io_context& io_;
  std::wstring name_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  std::optional<Pipe> first_;
  std::optional<Pipe> waiting_;
  asio::steady_timer retry_;
  std::shared_ptr<EventThread::Answer> answer_;
  int connections_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

ControlPipe::ControlPipe(std::string programFolder) : folder_(std::move(programFolder)) {}

// Stopping throws only when Windows cannot queue the wake-up of the
// channel's thread: the thread could not be joined, and the process ends.
ControlPipe::~ControlPipe() { stop(); }  // NOLINT(bugprone-exception-escape)

void ControlPipe::listen(ControlRequests& requests) {
  if (thread_.joinable()) return;
  io_ = std::make_unique<asio::io_context>(1);
  auto answer = std::make_shared<EventThread::Answer>(
      [&requests](const std::string& request) { return requests.controlReply(request); });
  server_ = std::make_shared<Server>(*io_, name(), controlPipeSecurity(currentAccountSid()),
                                     std::move(answer));
  server_->start();
  thread_ = std::thread([io = io_.get()] {
    // Runs until stop(), also at a moment with nothing under way.
    const auto work = asio::make_work_guard(*io);
    io->run();
  });
}

void ControlPipe::stop() {
  if (!thread_.joinable()) return;
  io_->stop();
  thread_.join();
  server_->close();
  server_.reset();
  // Closes every instance and drops the sessions' handlers unrun.
  io_.reset();
}

std::optional<std::string> ControlPipe::ask(const std::string& request) {
  const std::wstring pipeName = name();
  const std::string shown = narrow(pipeName);
  const auto busyUntil = SteadyClock::now() + std::chrono::seconds(kBusySeconds);
  HANDLE opened = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: a program that made a pipe of this name cannot
    // act as the operator who asks.
    opened = ::CreateFileW(
        pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (opened != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (error != ERROR_PIPE_BUSY) {
      throw failure("cannot reach the instance through " + shown +
                        (error == ERROR_ACCESS_DENIED
                             ? " (ask as the account that runs it, or as an administrator)"
                             : ""),
                    error);
    }
    // Every connection is taken: wait for one to end.
    const DWORD left = millisecondsUntil(busyUntil);
    if (left == 0) {
      throw std::runtime_error("the instance is busy: no connection free within " +
                               std::to_string(kBusySeconds) + " s");
    }
    if (!::WaitNamedPipeW(pipeName.c_str(), left)) {
      // Gone meanwhile: the instance ended.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
      // Timed out, or taken by another client first: the next try says.
      ::Sleep(10);
    }
  }
  const Handle pipe(opened);

  const auto deadline = SteadyClock::now() + std::chrono::seconds(kReplySeconds);
  const std::string line = request + "\n";
  DWORD moved = 0;
  const DWORD sent = transfer(pipe.get(), deadline, moved, [&](OVERLAPPED* overlapped) {
    return ::WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), nullptr,
                       overlapped);
  });
  if (sent != 0 || moved != line.size()) {
    throw failure("cannot send the request to " + shown, sent != 0 ? sent : ERROR_WRITE_FAULT);
  }

  std::string reply;
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    const DWORD error = transfer(pipe.get(), deadline, moved, [&](OVERLAPPED* overlapped) {
      return ::ReadFile(pipe.get(), buffer.data(), kBufferSize, nullptr, overlapped);
    });
    // The server closes its end after the reply.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
    if (error == ERROR_TIMEOUT) {
      throw std::runtime_error("the instance did not answer within " +
                               std::to_string(kReplySeconds) + " s");
    }
    if (error != 0) throw failure("cannot read the reply", error);
    reply.append(buffer.data(), moved);
  }
  // The server closes without a word when it cannot answer.
  if (reply.empty()) throw std::runtime_error("the instance closed the connection unanswered");
  return reply;
}

// The log file is reopened by the service's own rotation alone.
void ControlPipe::watchLogReopen(CloseHandler /*onReopen*/) {}

}  // namespace drennik::win32
