#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>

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

}  // namespace
}  // namespace drennik
