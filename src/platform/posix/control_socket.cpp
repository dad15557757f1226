#include "platform/posix/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/posix/write_all.h"

namespace drennik::posix {

namespace {

std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Closes a descriptor when it goes out of scope, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The address of the socket in `folder`: its path, or the path through the
// folder's descriptor when the path does not fit.
sockaddr_un addressIn(const std::string& folder, int folderFd, socklen_t& length) {
  std::string path = folder + "/" + ControlSocket::kSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + ControlSocket::kSocketName;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

int openFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw failure("cannot open the program folder " + folder, errno);
  return fd;
}

}  // namespace

ControlSocket::ControlSocket(EventThread& eventThread, std::string programFolder)
    : eventThread_(eventThread), folder_(std::move(programFolder)) {
  // Asio makes the reactor (its own descriptors) at the first timer or
  // socket: made here, it is there when the listen finds no descriptor left.
  const asio::steady_timer reactor(*io_);
}

ControlSocket::~ControlSocket() {
  stop();
  if (listening_) ::unlinkat(folderFd_, kSocketName, 0);
  if (folderFd_ >= 0) ::close(folderFd_);
}

void ControlSocket::listen(ControlRequests& requests) {
  if (listening_) return;
  if (folderFd_ < 0) folderFd_ = openFolder(folder_);
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw failure("cannot create the control socket", errno);
  // Only the instance that holds the folder gets here, so a socket file that
  // is there was left by one that ended without removing it.
  ::unlinkat(folderFd_, kSocketName, 0);
  socklen_t length = 0;
  const sockaddr_un address = addressIn(folder_, folderFd_, length);
  // The file is made owner-only at once: nobody else may connect even for
  // a moment. Start-up runs before any other thread could create a file.
  const mode_t saved = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
  const int bindError = errno;
  ::umask(saved);
  if (bound != 0) throw failure("cannot create " + path(), bindError);
  listening_ = true;
  if (::fchmodat(folderFd_, kSocketName, 0600, 0) != 0)
    throw failure("cannot protect " + path(), errno);
  if (::listen(fd.get(), 16) != 0) throw failure("cannot listen on " + path(), errno);
  server_ = std::make_unique<asio_platform::RequestServer>(
      *io_, fd.release(),
      [&requests](const std::string& request) { return requests.controlReply(request); });
  thread_ = std::thread([this] {
    while (io_->run_one() > 0) ++handlersRun_;
  });
}

void ControlSocket::stop() {
  if (!thread_.joinable()) return;
  io_->stop();
  thread_.join();
  server_.reset();
}

std::optional<std::string> ControlSocket::ask(const std::string& request) {
  const Descriptor folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw failure("cannot create a socket", errno);
  socklen_t length = 0;
  const sockaddr_un address = addressIn(folder_, folder.get(), length);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    // No socket file, or one that nobody listens on: no instance runs here.
    if (error == ENOENT || error == ECONNREFUSED) return std::nullopt;
    throw failure("cannot reach the instance through " + path() +
                      (error == EACCES ? " (ask as the user that runs it, or as root)" : ""),
                  error);
  }
  const std::string line = request + "\n";
  if (const int error = writeAll(fd.get(), line.data(), line.size())) {
    throw failure("cannot send the request to " + path(), error);
  }
  ::shutdown(fd.get(), SHUT_WR);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReplySeconds);
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0)
      throw std::runtime_error("the instance did not answer within " +
                               std::to_string(kReplySeconds) + " s");
    if (polled < 0) throw failure("cannot read the reply", errno);
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("cannot read the reply", errno);
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // The server closes without a word when it cannot answer.
  if (reply.empty()) throw std::runtime_error("the instance closed the connection unanswered");
  return reply;
}

void ControlSocket::watchLogReopen(CloseHandler onReopen) {
  eventThread_.onSignals({SIGHUP}, std::move(onReopen));
}

}  // namespace drennik::posix
