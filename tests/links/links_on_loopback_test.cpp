// The link handlers on real sockets: the service object on the Asio socket
// layer and event loop, with its timers ticked by the test.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <functional>

#include "fakes/fake_platform.h"
#include "fakes/manual_timer_loop.h"
#include "platform/asio/asio_socket.h"
#include "service/tcp_client_svc.h"
#include "support/run_until.h"

namespace drennik {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Joins the real socket layer and one io_context with a fake platform and timers that move only
// when a test ticks them. Sweeps therefore come at exact ticks, while connects, reads and closes
// take real time and have to be waited for with runUntil.
class LinksOnLoopback : public testing::Test {
 protected:
  // Starts the service with link 1 to `port` on 127.0.0.1, intervals 30.
  void start(unsigned short port) {
    // The settings have to be written before Form_Load, which reads them. Link 1 is the only link,
    // so every entry counted in these tests belongs to it.
    fake_.writeIni(
        "[TCP Service]\nconnection_interval=30\nfile_interval=600\n"
        "timeout_interval=30\n1=127.0.0.1:" +
        std::to_string(port) + "\n");
    fake_.process.arguments = "--debug";
    svc_ = std::make_unique<TCPClientSvc>(Platform{fake_.serviceControl, sockets_, loop_,
                                                   fake_.clock, *fake_.files, fake_.folderWatch,
                                                   fake_.desktop, fake_.process});
    svc_->Form_Load();
    ASSERT_TRUE(svc_->loaded());
  }

  // The timers are found by the order in which the service creates them: 0 drives the connect
  // sweep and 1, used in fileTicks, the inactivity sweep. Ticking only calls the service; the
  // socket work it starts runs in runUntil.
  void connectTicks(int count) {
    for (int tick = 0; tick < count; ++tick) loop_.timers.at(0)->tick();
  }
  void fileTicks(int count) {
    for (int tick = 0; tick < count; ++tick) loop_.timers.at(1)->tick();
  }

  // Runs the io_context until done holds or the limit passes, and tells which. A check that
  // something does not happen waits out its whole limit, so those pass a short one.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return support::runUntil(io_, done, limit);
  }

  // Accepts one connection on the listener and reads the OnConnect bytes.
  void acceptAndReadOnConnect(tcp::socket& peer, ByteString& received) {
    // This only starts the accept; runUntil has to drive it. Both handlers keep references to peer
    // and received, so these must outlive the wait. The read completes once all three bytes are
    // in, and until then received holds zeros, so tests compare its content and not its size.
    acceptor_.async_accept(peer, [&](const asio::error_code& error) {
      ASSERT_FALSE(error) << error.message();
      received.resize(3);
      asio::async_read(peer, asio::buffer(received), [](const asio::error_code&, std::size_t) {});
    });
  }

  int entriesStartingWith(const std::string& prefix) const {
    int count = 0;
    for (const auto& entry : fake_.serviceControl.entries)
      count += entry.text.rfind(prefix, 0) == 0;
    return count;
  }

  unsigned short listenerPort() const { return acceptor_.local_endpoint().port(); }

  // Members are destroyed in reverse order, so the service goes first, while the sockets, the loop
  // and the fakes it was given still exist, and the io_context they all run on goes last.
  asio::io_context io_{1};
  // Port 0 lets the system choose a free port, so tests can run side by side; listenerPort reads
  // back the one chosen.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  fakes::FakePlatform fake_;
  fakes::ManualTimerLoop loop_{io_};
  asio_platform::AsioSocketFactory sockets_{io_};
  std::unique_ptr<TCPClientSvc> svc_;
};

TEST_F(LinksOnLoopback, ConnectsAtTheFirstSweepAndSendsOnConnect) {
  start(listenerPort());
  tcp::socket peer(io_);
  ByteString received;
  acceptAndReadOnConnect(peer, received);

  connectTicks(29);
  EXPECT_FALSE(runUntil([&] { return peer.is_open(); }, 200ms)) << "no connection before tick 30";
  connectTicks(1);
  ASSERT_TRUE(runUntil([&] { return received == ByteString("\x00\x01\x53", 3); }));
  ASSERT_TRUE(runUntil([&] { return entriesStartingWith("Connection established: ") == 1; }));
  EXPECT_EQ(fake_.serviceControl.entries.back().text,
            "Connection established: 127.0.0.1:" + std::to_string(listenerPort()));
}

TEST_F(LinksOnLoopback, RefusedConnectionIsReportedAndRetriedAtTheNextSweep) {
  // The port is read before the close, since a closed acceptor has no local endpoint to ask.
  const unsigned short port = listenerPort();
  acceptor_.close();  // nobody listens there any more
  start(port);
  connectTicks(30);
  ASSERT_TRUE(runUntil([&] { return entriesStartingWith("Error from ") == 1; }));
  const auto& entry = fake_.serviceControl.entries.back();
  EXPECT_EQ(entry.type, 2);
  EXPECT_EQ(entry.id, 108);
  // The description is the system's own wording and differs between platforms, so the expected
  // text is built from the same error code.
  EXPECT_EQ(entry.text, "Error from 127.0.0.1:" + std::to_string(port) + "\r\nDescription:\r\n" +
                            asio::error_code(asio::error::connection_refused).message() +
                            "\r\nClosing connection...");
  // One more sweep is enough for a new attempt because the error handler already closed the link.
  // A link left in the error state would use up this sweep on being closed.
  connectTicks(30);
  ASSERT_TRUE(runUntil([&] { return entriesStartingWith("Error from ") == 2; }));
}

TEST_F(LinksOnLoopback, PeerThatClosesIsReportedOnceAndReconnectedAtTheNextSweep) {
  start(listenerPort());
  tcp::socket peer(io_);
  ByteString received;
  acceptAndReadOnConnect(peer, received);
  connectTicks(30);
  // The OnConnect bytes read first: a close with them unread would reset
  // the link, an error and no disconnection.
  ASSERT_TRUE(runUntil([&] {
    return received == ByteString("\x00\x01\x53", 3) && entriesStartingWith("Connection") == 1;
  }));

  peer.close();
  ASSERT_TRUE(runUntil([&] { return entriesStartingWith("Disconnected from ") == 1; }));
  EXPECT_EQ(fake_.serviceControl.entries.back().text,
            "Disconnected from 127.0.0.1:" + std::to_string(listenerPort()));

  tcp::socket again(io_);
  ByteString receivedAgain;
  // The accept is waiting before any further tick, so a reconnect made at once would open this
  // socket within the 200 ms and fail the check.
  acceptAndReadOnConnect(again, receivedAgain);
  EXPECT_FALSE(runUntil([&] { return again.is_open(); }, 200ms)) << "not before the next sweep";
  connectTicks(30);
  ASSERT_TRUE(runUntil([&] { return receivedAgain == ByteString("\x00\x01\x53", 3); }));
  EXPECT_EQ(entriesStartingWith("Disconnected from "), 1);
}

TEST_F(LinksOnLoopback, SilentLinkIsClosedByTheInactivitySweep) {
  start(listenerPort());
  tcp::socket peer(io_);
  ByteString received;
  acceptAndReadOnConnect(peer, received);
  connectTicks(30);
  ASSERT_TRUE(runUntil([&] { return entriesStartingWith("Connection established: ") == 1; }));

  fileTicks(31);  // first sweep: the link came up since, so it stays
  char byte = 0;
  asio::error_code readError;
  bool readDone = false;
  // The read stays pending on the peer's side and ends only when the service closes the link,
  // which makes it the probe for both sweeps. End of file shows an orderly close and not a reset.
  peer.async_read_some(asio::buffer(&byte, 1), [&](const asio::error_code& error, std::size_t) {
    readError = error;
    readDone = true;
  });
  EXPECT_FALSE(runUntil([&] { return readDone; }, 200ms));
  fileTicks(31);  // second sweep: nothing arrived, so it is closed
  ASSERT_TRUE(runUntil([&] { return readDone; }));
  EXPECT_EQ(readError, asio::error::eof);
  EXPECT_EQ(entriesStartingWith("Disconnected from "), 0) << "the sweep's close writes no entry";
}

}  // namespace
}  // namespace drennik
