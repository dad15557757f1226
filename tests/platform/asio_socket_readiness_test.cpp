// The link sockets' readiness on the real loop: what a pass does with a
// socket that stays ready, may not read, or goes away while its readiness
// waits in the same pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio_event_loop.h"
#include "platform/asio/asio_socket.h"
#include "platform/recorded_socket_events.h"
#include "support/run_until.h"

namespace drennik::asio_platform {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

class SocketReadinessTest {
 protected:
  struct Link {
    std::unique_ptr<ClientSocket> socket;
    tcp::socket peer;
    std::string received;
  };

  // A connected link whose handler gathers its chunks.
  Link& connectLink(std::int16_t index) {
    auto link =
        std::make_unique<Link>(Link{factory_.createSocket(index, events_), tcp::socket(io_), {}});
    link->socket->setRemoteHost("127.0.0.1");
    link->socket->setRemotePort(acceptor_.local_endpoint().port());
    bool accepted = false;
    acceptor_.async_accept(link->peer, [&](const asio::error_code& error) { accepted = !error; });
    link->socket->connect();
    const std::string connected = "connect " + std::to_string(index);
    EXPECT_TRUE(runUntil([&] {
      return accepted &&
             std::find(events_.log.begin(), events_.log.end(), connected) != events_.log.end();
    }));
    Link& made = *link;
    events_.onDataOf[index] = [&made] { made.received += made.socket->getData().view(); };
    links_.push_back(std::move(link));
    return made;
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return support::runUntil(io_, done, limit);
  }

  // Runs the loop for `span`; the number of handlers it ran.
  std::size_t runFor(std::chrono::milliseconds span) {
    if (io_.stopped()) io_.restart();
    return io_.run_for(span);
  }

  bool logged(const std::string& entry) const {
    return std::find(events_.log.begin(), events_.log.end(), entry) != events_.log.end();
  }

  std::size_t countOf(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(events_.log.begin(), events_.log.end(), entry));
  }

  // Lets bytes written by a peer reach the other end's kernel before the
  // loop looks again, so that one pass finds them all.
  static void settle() { std::this_thread::sleep_for(20ms); }

  asio::io_context io_{1};
  AsioSocketFactory factory_{io_};
  RecordedSocketEvents events_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::unique_ptr<Link>> links_;
};

class SocketReadiness : public SocketReadinessTest, public testing::Test {};

// The end of the stream is an event of its own; when it comes with the last
// data, the read takes the data, and the end must still be seen after it.
// After a first chunk the socket's wait has used up its edges, so the last
// data and the end that come together bring it one edge between them.
// While reading is held, the end and the data wait in the kernel until it
// resumes; a gate tells first that they wait.
enum class Hold { kNone, kPaused, kGated };

struct EndCase {
  const char* name;
  const char* lastData;
  Hold hold;
  bool afterChunk;  // a chunk was read first
};

class EndOfStream : public SocketReadinessTest, public testing::TestWithParam<EndCase> {};

const EndCase kEndCases[] = {
    {"EndAlone", "", Hold::kNone, false},
    {"EndWithTheLastData", "last ticket", Hold::kNone, false},
    {"EndWithTheLastDataWhilePaused", "last ticket", Hold::kPaused, false},
    {"EndWithTheLastDataWhileGated", "last ticket", Hold::kGated, false},
    {"EndAloneAfterAChunk", "", Hold::kNone, true},
    {"EndAloneAfterAChunkWhileGated", "", Hold::kGated, true},
    {"EndWithTheLastDataAfterAChunk", "last ticket", Hold::kNone, true},
    {"EndWithTheLastDataAfterAChunkWhilePaused", "last ticket", Hold::kPaused, true},
    {"EndWithTheLastDataAfterAChunkWhileGated", "last ticket", Hold::kGated, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, EndOfStream, testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EndOfStream, IsRaisedAfterTheLastDataAndNeverMissed) {
  const EndCase& end = GetParam();
  Link& link = connectLink(1);
  std::vector<std::string> expected{"connect 1"};
  std::string received;
  if (end.afterChunk) {
    asio::write(link.peer, asio::buffer(std::string("first")));
    ASSERT_TRUE(runUntil([&] { return link.received == "first"; }));
    runFor(20ms);
    expected.push_back("data 1");
    received = "first";
  }
  link.socket->setReadingPaused(end.hold == Hold::kPaused);
  link.socket->setReadingGated(end.hold == Hold::kGated);
  const std::string data = end.lastData;
  if (!data.empty()) asio::write(link.peer, asio::buffer(data));
  link.peer.shutdown(tcp::socket::shutdown_send);
  settle();
  if (end.hold != Hold::kNone) {
    EXPECT_LT(runFor(200ms), 20u) << "no pass spins on a held socket";
    if (end.hold == Hold::kGated) expected.push_back("waiting 1");
    EXPECT_EQ(events_.log, expected);
    link.socket->setReadingPaused(false);
    link.socket->setReadingGated(false);
  }
  ASSERT_TRUE(runUntil([&] { return logged("close 1"); }));
  runFor(50ms);
  if (!data.empty()) expected.push_back("data 1");
  expected.push_back("close 1");
  EXPECT_EQ(events_.log, expected);
  EXPECT_EQ(link.received, received + data);
}

// A paused socket takes nothing from the kernel: not the bytes, not the
// peer's reset. Epoll reports a reset whatever it was asked for, so a paused
// socket merely asked for no events would be reported at every pass.
TEST_F(SocketReadiness, PausedSocketWithAResetPeerIsNotSpunOnAndFailsOnceResumed) {
  Link& link = connectLink(1);
  link.socket->setReadingPaused(true);
  asio::write(link.peer, asio::buffer(std::string("held")));
  settle();
  EXPECT_LT(runFor(100ms), 20u);
  link.peer.set_option(tcp::socket::linger(true, 0));
  link.peer.close();
  settle();
  EXPECT_LT(runFor(200ms), 20u) << "no pass spins on a paused socket";
  EXPECT_EQ(events_.log, std::vector<std::string>{"connect 1"});
  EXPECT_EQ(link.socket->state(), SocketState::kConnected);

  link.socket->setReadingPaused(false);
#if defined(_WIN32)
  // Wine reads a reset that came behind unread data as the end of the
  // stream.
  const std::vector<std::string> ends{"error 1", "close 1"};
#else
  const std::vector<std::string> ends{"error 1"};
#endif
  const auto ended = [&] {
    return std::find(ends.begin(), ends.end(), events_.log.back()) != ends.end();
  };
  ASSERT_TRUE(runUntil(ended)) << testing::PrintToString(events_.log);
  EXPECT_EQ(link.socket->state(),
            events_.log.back() == "error 1" ? SocketState::kError : SocketState::kClosing);
}

// Pausing inside the link's own handler, as a link that holds its chunk
// does: the bytes that came meanwhile are read only once it resumes, in one
// chunk, since none was taken in between.
TEST_F(SocketReadiness, PausedInsideItsHandlerReadsTheWaitingBytesOnlyOnceResumed) {
  Link& link = connectLink(1);
  events_.onDataOf[1] = [&] {
    link.received += link.socket->getData().view();
    link.socket->setReadingPaused(true);
  };
  asio::write(link.peer, asio::buffer(std::string("one")));
  ASSERT_TRUE(runUntil([&] { return link.received == "one"; }));
  asio::write(link.peer, asio::buffer(std::string("two")));
  settle();
  asio::write(link.peer, asio::buffer(std::string("three")));
  settle();
  EXPECT_LT(runFor(200ms), 20u);
  EXPECT_EQ(link.received, "one");

  link.socket->setReadingPaused(false);
  ASSERT_TRUE(runUntil([&] { return link.received == "onetwothree"; }));
  runFor(50ms);
  EXPECT_EQ(countOf("data 1"), 2u);
}

// A gated socket tells once a gating that bytes wait, and reads them only
// once the gate opens. A gate shut inside the link's own handler (a rotation
// run in its nested pass) tells of the bytes that come next.
TEST_F(SocketReadiness, AGatedSocketTellsOnceThatBytesWaitAndReadsThemOnceOpened) {
  Link& link = connectLink(1);
  link.socket->setReadingGated(true);
  asio::write(link.peer, asio::buffer(std::string("one")));
  settle();
  EXPECT_LT(runFor(100ms), 20u);
  asio::write(link.peer, asio::buffer(std::string("two")));
  settle();
  EXPECT_LT(runFor(100ms), 20u) << "no pass spins on a gated socket";
  EXPECT_EQ(events_.log, (std::vector<std::string>{"connect 1", "waiting 1"}));

  link.socket->setReadingGated(false);
  ASSERT_TRUE(runUntil([&] { return link.received == "onetwo"; }));
  EXPECT_EQ(countOf("data 1"), 1u) << "what waited is one chunk";

  events_.onDataOf[1] = [&] {
    link.received += link.socket->getData().view();
    link.socket->setReadingGated(true);
  };
  link.socket->setReadingPaused(true);
  asio::write(link.peer, asio::buffer(std::string("three")));
  settle();
  link.socket->setReadingPaused(false);
  ASSERT_TRUE(runUntil([&] { return link.received == "onetwothree"; }));
  asio::write(link.peer, asio::buffer(std::string("four")));
  settle();
  runFor(100ms);
  EXPECT_EQ(countOf("waiting 1"), 2u);
  EXPECT_EQ(link.received, "onetwothree");
}

// Three links ready in the same pass; the first handler to run lets go of
// the other two, which must then raise nothing, nor be touched.
enum class LetGo { kClose, kCloseAndConnectAnew, kDestroy };

std::string letGoName(LetGo letGo) {
  switch (letGo) {
    case LetGo::kClose:
      return "Close";
    case LetGo::kCloseAndConnectAnew:
      return "CloseAndConnectAnew";
    case LetGo::kDestroy:
      return "Destroy";
  }
  return "";
}

class ClosedInTheBatch : public SocketReadinessTest, public testing::TestWithParam<LetGo> {};

INSTANTIATE_TEST_SUITE_P(Batches, ClosedInTheBatch,
                         testing::Values(LetGo::kClose, LetGo::kCloseAndConnectAnew,
                                         LetGo::kDestroy),
                         [](const auto& info) { return letGoName(info.param); });

TEST_P(ClosedInTheBatch, LinksLetGoOfByAnotherHandlerRaiseNothing) {
  const LetGo letGo = GetParam();
  for (std::int16_t index = 1; index <= 3; ++index) connectLink(index);
  std::int16_t first = 0;
  for (std::int16_t index = 1; index <= 3; ++index) {
    events_.onDataOf[index] = [this, index, letGo, &first] {
      if (first != 0) return;
      first = index;
      for (auto& link : links_) {
        if (!link->socket || link->socket->index() == index) continue;
        if (letGo == LetGo::kDestroy) {
          link->socket.reset();
          continue;
        }
        link->socket->close();
        if (letGo == LetGo::kCloseAndConnectAnew) link->socket->connect();
      }
    };
  }
  events_.log.clear();
  for (auto& link : links_) asio::write(link->peer, asio::buffer(std::string("ticket")));
  settle();
  ASSERT_TRUE(runUntil([&] { return first != 0; }));
  runFor(200ms);
  std::vector<std::string> expected{"data " + std::to_string(first)};
  if (letGo == LetGo::kCloseAndConnectAnew) {
    for (std::int16_t index = 1; index <= 3; ++index) {
      if (index != first) expected.push_back("connect " + std::to_string(index));
    }
  }
  // The new connections complete in any order.
  std::sort(events_.log.begin() + (events_.log.empty() ? 0 : 1), events_.log.end());
  EXPECT_EQ(events_.log, expected);
}

// A handler may destroy the element whose chunk it handles, and fail after
// that: nothing of the element may be touched once it is gone (ASan tells),
// and the other links are read on.
TEST_F(SocketReadiness, AnElementDestroyedByItsOwnHandlerIsNotTouchedAgain) {
  for (const bool thenFails : {false, true}) {
    SCOPED_TRACE(thenFails ? "then fails" : "then returns");
    const auto doomedIndex = static_cast<std::int16_t>(thenFails ? 3 : 1);
    Link& doomed = connectLink(doomedIndex);
    Link& living = connectLink(static_cast<std::int16_t>(doomedIndex + 1));
    events_.onDataOf[doomedIndex] = [&doomed, thenFails] {
      doomed.socket.reset();
      if (thenFails) throw std::runtime_error("the handler failed");
    };
    asio::write(doomed.peer, asio::buffer(std::string("ticket")));
    bool failed = false;
    try {
      EXPECT_TRUE(runUntil([&] { return !doomed.socket; }));
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_EQ(failed, thenFails);
    asio::write(living.peer, asio::buffer(std::string("after")));
    EXPECT_TRUE(runUntil([&] { return living.received == "after"; }));
  }
}

// One link floods while another sends a small chunk each time the last one
// arrived: each small chunk must come within a pass or two of the flood's
// chunks, not after the flood.
TEST_F(SocketReadiness, FloodOfOneLinkTakesTurnsWithAPacedLink) {
  Link& flooding = connectLink(1);
  Link& paced = connectLink(2);
  std::string flood(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<char>(i * 13 % 251);
  std::size_t floodChunks = 0;
  std::size_t largest = 0;
  std::size_t pacedSent = 0;
  std::size_t waitedChunks = 0;  // flood chunks since the paced chunk was sent
  std::size_t longestWait = 0;
  events_.onDataOf[1] = [&] {
    const std::string_view chunk = flooding.socket->getData().view();
    largest = std::max(largest, chunk.size());
    flooding.received += chunk;
    ++floodChunks;
    if (paced.received.size() < pacedSent) {
      longestWait = std::max(longestWait, ++waitedChunks);
      return;
    }
    asio::write(paced.peer, asio::buffer(std::string("p")));
    ++pacedSent;
    waitedChunks = 0;
  };
  // Written from a thread of its own, blocking, so that the kernel often
  // holds more than a chunk's bound and the flood's reads fill their chunks.
  std::thread writer([&] { asio::write(flooding.peer, asio::buffer(flood)); });
  const bool complete = runUntil([&] { return flooding.received.size() == flood.size(); }, 20s);
  writer.join();
  ASSERT_TRUE(complete) << flooding.received.size();
  EXPECT_TRUE(flooding.received == flood);
  // How much the kernel holds at a read is the scheduler's: under load the
  // writer may never get a chunk's bound ahead, so full chunks are not asked for.
  EXPECT_LE(largest, ChunkBuffer::kMaxBytes);
  EXPECT_GE(floodChunks, 8u);
  EXPECT_GE(pacedSent, floodChunks / 3);
  EXPECT_LE(longestWait, 2u) << "the paced link waited behind the flood";
}

// A handler that yields while its own socket holds more: its nested passes
// read the other links, never its own (no re-entry) and never spin on it; its
// own bytes are read once it returns.
TEST_F(SocketReadiness, NestedPassesInAHandlerReadOtherLinksButNotItsOwn) {
  Link& yielding = connectLink(1);
  Link& other = connectLink(2);
  bool inHandler = false;
  bool reentered = false;
  std::size_t nestedHandlers = 0;
  std::string otherDuringHandler;
  events_.onDataOf[1] = [&] {
    if (inHandler) reentered = true;
    inHandler = true;
    yielding.received += yielding.socket->getData().view();
    if (yielding.received == "first") {
      asio::write(yielding.peer, asio::buffer(std::string("second")));
      asio::write(other.peer, asio::buffer(std::string("other")));
      settle();
      // Nested passes as the loop runs them (AsioEventLoop::runPendingOnce),
      // counted: a spin shows as a count, not a hang.
      for (int pass = 0; pass < 200 && other.received.empty(); ++pass) {
        for (int step = 0; step < 100 && io_.poll_one() > 0; ++step) ++nestedHandlers;
        std::this_thread::sleep_for(1ms);
      }
      for (int step = 0; step < 1000 && io_.poll_one() > 0; ++step) ++nestedHandlers;
      otherDuringHandler = other.received;
    }
    inHandler = false;
  };
  asio::write(yielding.peer, asio::buffer(std::string("first")));
  ASSERT_TRUE(runUntil([&] { return yielding.received == "firstsecond"; }));
  EXPECT_FALSE(reentered);
  EXPECT_EQ(otherDuringHandler, "other");
  EXPECT_LT(nestedHandlers, 50u) << "a nested pass spun on the handler's own socket";
  runFor(50ms);
  EXPECT_EQ(countOf("data 1"), 2u);
}

}  // namespace
}  // namespace drennik::asio_platform
