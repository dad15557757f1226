#include "platform/asio/asio_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/recorded_socket_events.h"
#include "support/run_until.h"

namespace drennik::asio_platform {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// One io_context carries both the element under test and the peer playing
// the PBX on 127.0.0.1.
class AsioSocketTest : public testing::Test {
 protected:
  std::unique_ptr<ClientSocket> makeSocket(std::int16_t index = 1) {
    auto socket = factory_.createSocket(index, events_);
    socket->setRemoteHost("127.0.0.1");
    socket->setRemotePort(acceptor_.local_endpoint().port());
    return socket;
  }

  // Runs the loop one handler at a time until `done` holds; false on time-out.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return support::runUntil(io_, done, limit);
  }

  // Runs whatever becomes ready within `span`, for checks that nothing happens.
  void runFor(std::chrono::milliseconds span) {
    if (io_.stopped()) io_.restart();
    io_.run_for(span);
  }

  bool logged(const std::string& entry) const {
    for (const auto& line : events_.log) {
      if (line == entry) return true;
    }
    return false;
  }

  // Connects `socket` and accepts its peer.
  void connect(ClientSocket& socket) {
    bool accepted = false;
    peer_ = tcp::socket(io_);
    acceptor_.async_accept(peer_, [&](const asio::error_code& error) { accepted = !error; });
    events_.log.clear();
    socket.connect();
    ASSERT_TRUE(
        runUntil([&] { return accepted && logged("connect " + std::to_string(socket.index())); }));
  }

  std::string peerReceive(std::size_t size) {
    std::string bytes(size, '\0');
    bool done = false;
    asio::async_read(peer_, asio::buffer(bytes),
                     [&](const asio::error_code&, std::size_t) { done = true; });
    EXPECT_TRUE(runUntil([&] { return done; }));
    return bytes;
  }

  asio::io_context io_{1};
  AsioSocketFactory factory_{io_};
  RecordedSocketEvents events_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket peer_{io_};
};

const std::string kBinary("\x00\x01\x53\xff\r\n", 6);

TEST_F(AsioSocketTest, ConnectsAndCarriesBytesUnchangedBothWays) {
  auto socket = makeSocket(3);
  EXPECT_EQ(socket->peerAddress(), "");
  connect(*socket);
  EXPECT_EQ(socket->state(), SocketState::kConnected);
  EXPECT_EQ(socket->peerAddress(), "127.0.0.1");

  socket->send(kBinary);
  socket->send("TEST_RSP");
  EXPECT_EQ(peerReceive(kBinary.size() + 8), kBinary + "TEST_RSP");

  std::string chunk;
  events_.onData = [&] { chunk += socket->getData().view(); };
  asio::write(peer_, asio::buffer(kBinary + "ticket"));
  ASSERT_TRUE(runUntil([&] { return chunk.size() == kBinary.size() + 6; }));
  EXPECT_EQ(chunk, kBinary + "ticket");
  EXPECT_EQ(events_.log, (std::vector<std::string>{"connect 3", "data 3"}));
  EXPECT_EQ(socket->getData().view(), "");
}

TEST_F(AsioSocketTest, PeerCloseRaisesClosedKeepsPeerAddressAndAllowsReconnect) {
  auto socket = makeSocket();
  connect(*socket);
  peer_.close();
  ASSERT_TRUE(runUntil([&] { return logged("close 1"); }));
  EXPECT_EQ(socket->peerAddress(), "127.0.0.1");
  EXPECT_THROW(socket->send("x"), std::runtime_error);

  socket->close();
  EXPECT_EQ(socket->state(), SocketState::kClosed);
  EXPECT_EQ(socket->peerAddress(), "127.0.0.1");
  connect(*socket);
  EXPECT_EQ(socket->state(), SocketState::kConnected);
}

// The shutdown's half-close: the peer must get every byte queued before it,
// then the end, and the element must go on reading until the peer's end.
TEST_F(AsioSocketTest, HalfCloseEndsTheStreamAfterQueuedBytesAndReadsOnUntilThePeerEnds) {
  auto socket = makeSocket();
  connect(*socket);
  const std::string queued(60 * 1024, 'q');
  socket->send(queued);
  socket->shutdownSending();
  socket->shutdownSending();
  EXPECT_NO_THROW(socket->send("late answer"));
  EXPECT_EQ(socket->state(), SocketState::kConnected);

  std::string atThePeer;
  bool ended = false;
  std::array<char, 4096> buffer{};
  std::function<void()> readPeer = [&] {
    peer_.async_read_some(asio::buffer(buffer), [&](const asio::error_code& error, std::size_t n) {
      atThePeer.append(buffer.data(), n);
      if (error) {
        ended = error == asio::error::eof;
        return;
      }
      readPeer();
    });
  };
  readPeer();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_TRUE(atThePeer == queued) << atThePeer.size() << " bytes";

  std::string chunk;
  events_.onData = [&] { chunk += socket->getData().view(); };
  asio::write(peer_, asio::buffer(std::string("last ticket")));
  peer_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return logged("close 1"); }));
  EXPECT_EQ(chunk, "last ticket");
  EXPECT_EQ(events_.log, (std::vector<std::string>{"connect 1", "data 1", "close 1"}));
}

TEST_F(AsioSocketTest, PeerResetGivesErrorStateWithTheSystemText) {
  auto socket = makeSocket();
  connect(*socket);
  peer_.set_option(tcp::socket::linger(true, 0));
  peer_.close();  // sends a reset, not an orderly close
  ASSERT_TRUE(runUntil([&] { return events_.log.size() > 1; }));
  EXPECT_EQ(events_.log.back(), "error 1");
  EXPECT_EQ(socket->state(), SocketState::kError);
  EXPECT_EQ(events_.errorText, asio::error_code(asio::error::connection_reset).message());
  EXPECT_EQ(socket->peerAddress(), "127.0.0.1");
}

TEST_F(AsioSocketTest, RefusedConnectionGivesErrorStateWithTheSystemText) {
  auto socket = makeSocket();
  {
    tcp::acceptor unused(io_, {asio::ip::make_address("127.0.0.1"), 0});
    socket->setRemotePort(unused.local_endpoint().port());
  }  // nothing listens there any more
  socket->connect();
  ASSERT_TRUE(runUntil([&] { return !events_.log.empty(); }));
  EXPECT_EQ(events_.log, std::vector<std::string>{"error 1"});
  EXPECT_EQ(socket->state(), SocketState::kError);
  EXPECT_EQ(events_.errorNumber, asio::error_code(asio::error::connection_refused).value());
  EXPECT_EQ(events_.errorText, asio::error_code(asio::error::connection_refused).message());
  socket->close();
  EXPECT_EQ(socket->state(), SocketState::kClosed);
}

TEST_F(AsioSocketTest, UnresolvableHostFailsLaterThroughTheErrorEvent) {
  auto socket = makeSocket();
  socket->setRemoteHost("nonexistent.invalid");
  socket->connect();
  // The call returns at once; the name is looked up off the event thread.
  EXPECT_EQ(socket->state(), SocketState::kResolving);
  EXPECT_TRUE(events_.log.empty());
  ASSERT_TRUE(runUntil([&] { return !events_.log.empty(); }, 30s));
  EXPECT_EQ(events_.log, std::vector<std::string>{"error 1"});
  EXPECT_EQ(socket->state(), SocketState::kError);
  EXPECT_FALSE(events_.errorText.empty());
  EXPECT_EQ(socket->remoteHost(), "nonexistent.invalid");
}

TEST_F(AsioSocketTest, ConnectThrowsWhenItCannotStart) {
  auto socket = makeSocket();
  for (std::int32_t port : {0, -1, 65536}) {
    socket->setRemotePort(port);
    EXPECT_THROW(socket->connect(), std::invalid_argument) << port;
    EXPECT_EQ(socket->state(), SocketState::kClosed) << port;
  }
  socket->setRemotePort(acceptor_.local_endpoint().port());
  connect(*socket);
  EXPECT_THROW(socket->connect(), std::runtime_error);
  EXPECT_EQ(socket->state(), SocketState::kConnected);
}

TEST_F(AsioSocketTest, CloseInsideOwnDataArrivalRaisesNothingFurther) {
  auto socket = makeSocket();
  connect(*socket);
  std::string chunk;
  events_.onData = [&] {
    chunk = socket->getData().view();
    socket->send(std::string(60 * 1024, 'r'));  // still in flight at the close
    socket->close();
    io_.poll();  // the nested pass of the handler
  };
  // Data, then the end of the stream: both are pending at the handler.
  asio::write(peer_, asio::buffer(std::string("busy")));
  peer_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil([&] { return logged("data 1"); }));
  runFor(100ms);
  EXPECT_EQ(chunk, "busy");
  EXPECT_EQ(events_.log, (std::vector<std::string>{"connect 1", "data 1"}));
  EXPECT_EQ(socket->state(), SocketState::kClosed);

  events_.onData = nullptr;
  connect(*socket);
  EXPECT_EQ(socket->state(), SocketState::kConnected);
}

TEST_F(AsioSocketTest, FloodArrivesCompleteInBoundedChunksWithoutReentry) {
  auto socket = makeSocket();
  connect(*socket);
  std::string flood(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>(i * 7 % 251);

  std::string received;
  std::size_t largest = 0;
  bool inHandler = false;
  bool reentered = false;
  events_.onData = [&] {
    if (inHandler) reentered = true;
    inHandler = true;
    const std::string chunk(socket->getData().view());
    largest = std::max(largest, chunk.size());
    received += chunk;
    io_.poll();  // lets the peer keep writing while this handler runs
    inHandler = false;
  };
  bool written = false;
  asio::async_write(peer_, asio::buffer(flood), [&](const asio::error_code& error, std::size_t) {
    written = !error;
    peer_.close();
  });
  ASSERT_TRUE(runUntil([&] { return logged("close 1"); }, 20s));
  EXPECT_TRUE(written);
  EXPECT_FALSE(reentered);
  EXPECT_LE(largest, std::size_t{1} << 20);
  EXPECT_GE(events_.log.size(), 5u);  // connect, at least three chunks, close
  EXPECT_EQ(events_.log.back(), "close 1");
  EXPECT_TRUE(received == flood) << received.size() << " of " << flood.size() << " bytes";
}

// Bytes that come while the element's own handler runs its nested passes,
// and the rest of a chunk cut at the bound, arrive with no further help
// from the peer: no more bytes, and the connection stays open.
TEST_F(AsioSocketTest, BytesWaitingAfterAChunkArriveWithoutFurtherReadiness) {
  auto socket = makeSocket();
  connect(*socket);
  std::string received;
  events_.onData = [&] {
    received += socket->getData().view();
    if (received != "first") return;
    asio::write(peer_, asio::buffer(std::string("second")));
    for (int pass = 0; pass < 20; ++pass) io_.poll();  // the readiness comes and goes here
  };
  asio::write(peer_, asio::buffer(std::string("first")));
  ASSERT_TRUE(runUntil([&] { return received.size() == 11; })) << received;
  EXPECT_EQ(received, "firstsecond");

  received.clear();
  const std::string bound(std::size_t{1} << 20, 'b');
  const std::string sent = bound + "rest";
  bool written = false;
  asio::async_write(peer_, asio::buffer(sent),
                    [&](const asio::error_code& error, std::size_t) { written = !error; });
  ASSERT_TRUE(runUntil([&] { return written && received.size() == bound.size() + 4; }, 10s))
      << received.size();
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(logged("close 1"));
}

// Paused, the element takes nothing from the kernel, whose buffers fill
// until the peer can write no more: the flood waits at the peer, not in our
// memory. Not even the end of the stream is seen until reading resumes.
TEST_F(AsioSocketTest, PausedReadingHoldsThePeerBackUntilItResumes) {
  auto socket = makeSocket();
  connect(*socket);
  std::string received;
  events_.onData = [&] {
    received += socket->getData().view();
    if (received == "one") socket->setReadingPaused(true);  // as a holding link does
  };
  asio::write(peer_, asio::buffer(std::string("one")));
  ASSERT_TRUE(runUntil([&] { return socket->readingPaused(); }));

  const std::string flood(32 * 1024 * 1024, 'f');
  bool written = false;
  asio::async_write(peer_, asio::buffer(flood), [&](const asio::error_code& error, std::size_t) {
    written = !error;
    peer_.shutdown(tcp::socket::shutdown_send);
  });
  runFor(300ms);
  EXPECT_EQ(received, "one");
  EXPECT_FALSE(written) << "the kernel's buffers hold back the peer";
  EXPECT_EQ(events_.log, (std::vector<std::string>{"connect 1", "data 1"}));

  socket->setReadingPaused(false);
  ASSERT_TRUE(runUntil([&] { return logged("close 1"); }, 20s));
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == "one" + flood) << received.size();
}

TEST_F(AsioSocketTest, PausedReadingOutlastsACloseAndHoldsForTheNextConnection) {
  auto socket = makeSocket();
  socket->setReadingPaused(true);
  connect(*socket);
  asio::write(peer_, asio::buffer(std::string("early")));
  runFor(100ms);
  EXPECT_EQ(events_.log, std::vector<std::string>{"connect 1"});
  socket->close();
  EXPECT_TRUE(socket->readingPaused());
  connect(*socket);
  std::string chunk;
  events_.onData = [&] { chunk = socket->getData().view(); };
  asio::write(peer_, asio::buffer(std::string("later")));
  runFor(100ms);
  EXPECT_EQ(chunk, "");
  socket->setReadingPaused(false);
  ASSERT_TRUE(runUntil([&] { return chunk == "later"; }));
}

TEST_F(AsioSocketTest, DestroyedElementIgnoresItsQueuedCompletions) {
  auto resolving = makeSocket(1);
  resolving->setRemoteHost("localhost");
  resolving->connect();
  auto connected = makeSocket(2);
  connect(*connected);
  connected->send(std::string(60 * 1024, 'x'));
  asio::write(peer_, asio::buffer(std::string("pending")));
  resolving.reset();
  connected.reset();
  events_.log.clear();
  runFor(200ms);
  EXPECT_TRUE(events_.log.empty());
}

// A PBX that never read but kept asking made the queue of answers grow
// without bound.
TEST_F(AsioSocketTest, PeerThatReadsNothingFailsTheLinkOnceTheQueueIsFull) {
  auto socket = makeSocket();
  connect(*socket);
  const std::string answer(1024, 'a');
  std::size_t sent = 0;
  // The kernel's buffers take some megabytes first.
  while (!logged("error 1") && sent < 256 * 1024 * 1024) {
    socket->send(answer);
    sent += answer.size();
    io_.poll();
  }
  ASSERT_TRUE(logged("error 1")) << sent << " bytes sent without a failure";
  EXPECT_EQ(socket->state(), SocketState::kError);
  EXPECT_EQ(events_.errorText,
            "the PBX reads nothing: more than 65536 bytes wait to be sent to it");
  socket->close();
  connect(*socket);  // a new connection starts with an empty queue
  socket->send(answer);
  EXPECT_EQ(peerReceive(answer.size()), answer);
}

// Gates the lookups of one name until opened. Shared with the lookup threads,
// which may outlive the test.
struct LookupGate {
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return opened; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
};

// Lookups ran one at a time: five names behind a DNS server that never
// answered held up every other link.
TEST_F(AsioSocketTest, SlowNameHoldsUpNoOtherLinkAndNumericAddressesNeedNoLookup) {
  auto gate = std::make_shared<LookupGate>();
  auto resolve = [gate](const std::string& host, const std::string& service,
                        NameLookups::Results& results) {
    if (host == "fast.test") return NameLookups::systemResolve("127.0.0.1", service, results);
    gate->wait();
    return asio::error_code(asio::error::host_not_found);
  };
  AsioSocketFactory factory(io_, resolve, 8);
  std::vector<std::unique_ptr<ClientSocket>> slow;
  for (std::int16_t index = 1; index <= 5; ++index) {
    slow.push_back(factory.createSocket(index, events_));
    slow.back()->setRemoteHost("slow" + std::to_string(index) + ".test");
    slow.back()->setRemotePort(acceptor_.local_endpoint().port());
    slow.back()->connect();
  }
  for (const char* host : {"fast.test", "127.0.0.1"}) {
    auto link = factory.createSocket(9, events_);
    link->setRemoteHost(host);
    link->setRemotePort(acceptor_.local_endpoint().port());
    connect(*link);
    EXPECT_EQ(link->state(), SocketState::kConnected) << host;
  }
  for (const auto& link : slow) EXPECT_EQ(link->state(), SocketState::kResolving);

  events_.log.clear();
  gate->open();
  ASSERT_TRUE(runUntil([&] { return events_.log.size() == 5; }));
  for (const auto& link : slow) EXPECT_EQ(link->state(), SocketState::kError);
}

}  // namespace
}  // namespace drennik::asio_platform
