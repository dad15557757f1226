#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/started_service.h"
#include "service/tick_counter.h"

namespace drennik {
namespace {

using fakes::StartedService;

std::string ini(int connection, int file, int timeout) {
  return "[TCP Service]\nconnection_interval=" + std::to_string(connection) +
         "\nfile_interval=" + std::to_string(file) +
         "\ntimeout_interval=" + std::to_string(timeout) + "\n1=pbx-one\n";
}

TEST(ConnectTick, FirstSweepAtTickNThenEveryN) {
  StartedService s(ini(30, 600, 600));
  for (int tick = 1; tick <= 29; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.link(1).connects, 0);
  s.connectTimer().tick();
  EXPECT_EQ(s.link(1).connects, 1);
  s.link(1).currentState = SocketState::kClosed;
  for (int tick = 31; tick <= 59; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.link(1).connects, 1);
  s.connectTimer().tick();
  EXPECT_EQ(s.link(1).connects, 2);
}

// The connect counter once had 16 bits: intervals past 32767 never swept and
// reported an overflow every second.
TEST(ConnectTick, EveryIntervalTheStartAcceptsSweepsAtItsTick) {
  for (const int interval : {32767, 32768, 100000}) {
    StartedService s(ini(interval, 600, 600));
    for (int tick = 1; tick < interval; ++tick) s.connectTimer().tick();
    EXPECT_EQ(s.link(1).connects, 0) << interval;
    s.connectTimer().tick();
    EXPECT_EQ(s.link(1).connects, 1) << interval;
    EXPECT_EQ(s.svc->connectTicks(), 0);
    EXPECT_EQ(s.entries().size(), 1U) << "no overflow reported, " << interval;
  }
}

// No interval the start accepts lets a counter reach its largest value in a
// test's time, so the step itself is tried at the edge.
TEST(TickCounter, NeverWrapsAndFailsAgainAtEveryLaterTick) {
  std::int32_t counter = std::numeric_limits<std::int32_t>::max() - 1;
  advanceTickCounter(counter, "inactivityTicks");
  EXPECT_EQ(counter, std::numeric_limits<std::int32_t>::max());
  for (int tick = 0; tick < 2; ++tick) {
    try {
      advanceTickCounter(counter, "inactivityTicks");
      FAIL() << "no overflow";
    } catch (const std::overflow_error& failure) {
      EXPECT_STREQ(failure.what(),
                   "Overflow: tick counter inactivityTicks is at its largest value");
    }
    EXPECT_EQ(counter, std::numeric_limits<std::int32_t>::max());
  }
}

TEST(FileTick, RotatesEveryFileIntervalAndSweepsEveryTimeoutPlusOne) {
  StartedService s(ini(600, 30, 30));
  s.link(1).currentState = SocketState::kConnected;
  int sweepsSeen = 0;
  s.link(1).onClose = [&] { ++sweepsSeen; };
  for (int tick = 1; tick <= 30; ++tick) s.fileTimer().tick();
  EXPECT_EQ(s.svc->rotationTicks(), 0) << "rotation at tick 30";
  EXPECT_EQ(sweepsSeen, 0);
  s.fileTimer().tick();
  EXPECT_EQ(sweepsSeen, 1) << "inactivity sweep at tick 31";
  EXPECT_EQ(s.svc->inactivityTicks(), 0);
  EXPECT_EQ(s.svc->rotationTicks(), 1);
}

TEST(FileTick, RotationRunsBeforeTheInactivitySweepInOneTick) {
  // file 31 and timeout 30: both fall at tick 31.
  StartedService s(ini(600, 31, 30));
  s.link(1).currentState = SocketState::kConnected;
  s.link(1).pending = "ticket";
  s.svc->DataArrival(1);
  s.svc->CloseConnections(false);  // clear the flag the ticket set
  s.link(1).currentState = SocketState::kConnected;
  bool fileClosedFirst = false;
  s.link(1).onClose = [&] { fileClosedFirst = !s.svc->linkSlots()[1].fileOpen; };
  for (int tick = 1; tick <= 31; ++tick) s.fileTimer().tick();
  EXPECT_EQ(s.link(1).closes, 1);
  EXPECT_TRUE(fileClosedFirst);
}

// With a connect sweep every 31 ticks and an inactivity sweep every 31 (timeout
// 30), both fall in one tick: the sweep closed each connect it had just
// started, so the link never came up.
TEST(FileTick, ConnectStartedInTheTickOfTheInactivitySweepIsNotClosedByIt) {
  StartedService s(ini(31, 600, 30));
  for (int tick = 1; tick <= 31; ++tick) {
    s.connectTimer().tick();
    s.fileTimer().tick();
  }
  EXPECT_EQ(s.link(1).connects, 1);
  EXPECT_EQ(s.link(1).closes, 0);
  s.link(1).currentState = SocketState::kConnected;
  s.svc->wsClient_Connect(1);
  for (int tick = 32; tick <= 62; ++tick) {
    s.connectTimer().tick();
    s.fileTimer().tick();
  }
  EXPECT_EQ(s.link(1).closes, 0) << "it came up since the pass before";
  for (int tick = 63; tick <= 93; ++tick) s.fileTimer().tick();
  EXPECT_EQ(s.link(1).closes, 1) << "silent for a whole period";
}

TEST(Shutdown, StopsTimersFinalisesFilesThenClosesLinks) {
  StartedService s(ini(30, 600, 600));
  s.link(1).currentState = SocketState::kConnected;
  s.link(1).pending = "ticket";
  s.svc->DataArrival(1);
  bool timersOffAndFileClosed = false;
  s.link(1).onClose = [&] {
    timersOffAndFileClosed =
        !s.connectTimer().enabled() && !s.fileTimer().enabled() && !s.svc->linkSlots()[1].fileOpen;
  };
  s.svc->Unload();
  EXPECT_TRUE(timersOffAndFileClosed);
  EXPECT_FALSE(s.svc->loaded());
  EXPECT_TRUE(s.fake.loop.quitCalled);
  int finalFiles = 0;
  for (const auto& file : std::filesystem::directory_iterator(s.fake.folder.path() / "data")) {
    finalFiles += file.path().extension() == ".dat";
  }
  EXPECT_EQ(finalFiles, 1);
  for (int tick = 0; tick < 40; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.link(1).connects, 0) << "no sweep after the unload";
}

const std::string kTwoLinks =
    "[TCP Service]\nconnection_interval=30\nfile_interval=600\ntimeout_interval=600\n"
    "1=pbx-one\n2=pbx-two\n";

std::string finalisedBytes(const StartedService& s) {
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(s.fake.folder.path() / "data")) {
    if (file.path().extension() == ".dat")
      all += s.fake.folder.read("data/" + file.path().filename().string());
  }
  return all;
}

// The journal's entries other than sends.
std::vector<std::string> linkCalls(const StartedService& s) {
  std::vector<std::string> calls;
  for (const auto& call : s.fake.sockets.journal) {
    if (!call.starts_with("send ")) calls.push_back(call);
  }
  return calls;
}

// Link 1's PBX closes its side during the drain after a last ticket; link 2's
// says nothing, and is cut off when the drain's bound has passed.
TEST(Shutdown, HalfClosesDrainsThenFinalisesAndResetsOnlyTheLinksStillOpen) {
  StartedService s(kTwoLinks);
  for (std::int16_t index : {1, 2}) s.link(index).currentState = SocketState::kConnected;
  s.link(1).pending = "early";
  s.svc->DataArrival(1);
  s.fake.sockets.journal.clear();
  bool timersOffAtTheDrain = false;
  s.fake.loop.onPending = [&] {
    timersOffAtTheDrain = !s.connectTimer().enabled() && !s.fileTimer().enabled();
    s.link(1).pending = "last";
    s.svc->wsClient_DataArrival(1, 4);
    s.link(1).currentState = SocketState::kClosing;
    s.svc->wsClient_Close(1);
  };
  bool finalisedBeforeTheReset = false;
  s.link(2).onClose = [&] { finalisedBeforeTheReset = finalisedBytes(s) == "early\r\nlast\r\n"; };
  s.svc->Unload();

  EXPECT_TRUE(timersOffAtTheDrain);
  EXPECT_TRUE(finalisedBeforeTheReset);
  EXPECT_EQ(linkCalls(s),
            (std::vector<std::string>{"shutdown 1", "shutdown 2", "close 1", "close 2"}))
      << "link 1 closed once, by its PBX's end, not reset afterwards";
  EXPECT_EQ(s.fake.loop.eventRuns, std::vector<std::chrono::milliseconds>{kDrainBound});
  EXPECT_EQ(kDrainBound, std::chrono::seconds(2));
  EXPECT_EQ(s.fake.serviceControl.stopHints, std::vector<std::chrono::milliseconds>{kStopWaitHint});
  EXPECT_TRUE(s.fake.loop.quitCalled);
}

TEST(Shutdown, PausedLinksReadForTheDrainAndLinksComingUpAreClosedFirst) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = SocketState::kConnected;
  s.link(1).paused = true;
  s.link(2).currentState = SocketState::kConnecting;
  s.svc->Unload();
  EXPECT_EQ(linkCalls(s),
            (std::vector<std::string>{"shutdown 1", "close 2", "resume 1", "close 1"}));
}

// A stop that comes in the nested pass of a link's own handler: that link
// cannot be read until the handler returns, so the drain must not wait the
// whole bound for it.
TEST(Shutdown, AStopInsideALinksHandlerDoesNotWaitForThatLink) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = SocketState::kConnected;
  bool drainWaited = true;
  s.fake.loop.onPending = [&] {
    s.fake.loop.onPending = [&] { drainWaited = true; };
    drainWaited = false;
    s.svc->Unload();
  };
  s.link(1).pending = std::string("\x00\x08TEST_REQ", 10);
  s.svc->wsClient_DataArrival(1, 10);
  EXPECT_FALSE(s.svc->loaded());
  EXPECT_FALSE(drainWaited);
  EXPECT_EQ(linkCalls(s), (std::vector<std::string>{"shutdown 1", "close 1"}));
}

}  // namespace
}  // namespace drennik
