// Comparison receiver: standalone Asio the way the service reads today, one
// async_wait(wait_read) a link and, when it completes, one read_some of up to
// 1 MiB into a shared buffer, the chunk written, the wait armed again.
//   minimal_asio ENDPOINTS FOLDER   (ends at SIGTERM or when every PBX closed)
#include <asio.hpp>
#include <memory>
#include <vector>

#include "minimal_common.h"

namespace {

struct Link {
  explicit Link(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  minimal_link fds{};
};

std::vector<char> buffer(CHUNK_MAX + 2);
std::size_t openLinks = 0;
asio::signal_set* stopSignal = nullptr;

void arm(Link& link) {
  link.socket.async_wait(asio::ip::tcp::socket::wait_read, [&link](const asio::error_code& error) {
    if (error) {
      std::fprintf(stderr, "link %d: wait: %s\n", link.fds.sock, error.message().c_str());
      return;
    }
    asio::error_code readError;
    const std::size_t got =
        link.socket.read_some(asio::buffer(buffer.data(), CHUNK_MAX), readError);
    if (got > 0) {
      minimal_chunk(&link.fds, buffer.data(), got);
    } else if (readError != asio::error::would_block && readError != asio::error::try_again &&
               readError != asio::error::interrupted) {
      if (readError != asio::error::eof) {
        std::fprintf(stderr, "link %d: read: %s\n", link.fds.sock, readError.message().c_str());
      }
      link.socket.close();
      close(link.fds.file);
      // The last one lets run() return.
      if (--openLinks == 0) stopSignal->cancel();
      return;
    }
    arm(link);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ENDPOINTS FOLDER\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  asio::signal_set stop(io, SIGTERM);
  stop.async_wait([&io](const asio::error_code& error, int) {
    if (!error) io.stop();
  });
  stopSignal = &stop;
  minimal_link* fds = nullptr;
  const std::size_t count = minimal_connect_all(argv[1], argv[2], &fds);
  std::vector<std::unique_ptr<Link>> links;
  for (std::size_t i = 0; i < count; ++i) {
    links.push_back(std::make_unique<Link>(io));
    Link& link = *links.back();
    link.fds = fds[i];
    link.socket.assign(asio::ip::tcp::v4(), fds[i].sock);
    link.socket.non_blocking(true);
    arm(link);
  }
  openLinks = count;
  io.run();
  return 0;
}
