#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>

#include "platform/asio/readable_socket.h"
#include "support/run_until.h"

namespace drennik::asio_platform {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

struct ToldReadiness {
  void readinessTold(bool peerEnded) {
    ++times;
    ended = ended || peerEnded;
  }
  int times = 0;
  bool ended = false;
};

// Where readiness is told from the reactor's wait, Asio's own writes on the
// socket wait on the same registration: a write the kernel cannot take at
// once must still complete once the peer reads, and readiness must go on
// being told meanwhile, up to the peer's end.
TEST(ReadableSocket, AWriteThatMustWaitCompletesWhileReadinessIsTold) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Small buffers on both sides, so that the write has to wait for room.
  acceptor.set_option(tcp::socket::receive_buffer_size(4096));
  tcp::socket peer(io);
  ReadableSocket socket(io);
  bool accepted = false;
  bool connected = false;
  acceptor.async_accept(peer, [&](const asio::error_code& error) { accepted = !error; });
  socket.async_connect(acceptor.local_endpoint(),
                       [&](const asio::error_code& error) { connected = !error; });
  ASSERT_TRUE(support::runUntil(io, [&] { return accepted && connected; }));
  socket.non_blocking(true);
  socket.set_option(tcp::socket::send_buffer_size(4096));
  ToldReadiness told;
  if (!socket.tellReadiness<ToldReadiness, &ToldReadiness::readinessTold>(told))
    GTEST_SKIP() << "readiness is not told on this system";

  std::string payload(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 253);
  bool written = false;
  asio::error_code writeError;
  socket.asyncWrite(asio::buffer(payload), [&](const asio::error_code& error, std::size_t) {
    written = true;
    writeError = error;
  });
  io.restart();
  io.run_for(100ms);
  ASSERT_FALSE(written) << "the kernel took the whole payload at once";

  const int toldBefore = told.times;
  asio::write(peer, asio::buffer(std::string("ticket")));
  EXPECT_TRUE(support::runUntil(io, [&] { return told.times > toldBefore; }));

  std::string received(payload.size(), '\0');
  bool read = false;
  asio::async_read(peer, asio::buffer(received),
                   [&](const asio::error_code&, std::size_t) { read = true; });
  ASSERT_TRUE(support::runUntil(
      io, [&] { return written && read; }, 20s));
  EXPECT_FALSE(writeError) << writeError.message();
  EXPECT_TRUE(received == payload);

  // The peer's end, sent right behind its last data, is told as such.
  asio::write(peer, asio::buffer(std::string("last")));
  peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(support::runUntil(io, [&] { return told.ended; }));
  socket.stopTelling(nullptr);
}

}  // namespace
}  // namespace drennik::asio_platform
