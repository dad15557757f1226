/*
 * Drives the life of the links in a started service whose sockets, loop and process limits are
 * fakes, so a test sets a link's state and then calls the sweep or the socket handler itself.
 * ConnectSweep opens closed links and closes failed ones, as far as the open-file limit allows.
 * CloseConnections closes links whose active flag was not set since the pass before. The wsClient
 * handlers set, keep or clear that flag and write the event entries. Both sweeps and handlers work
 * on the same state and flag of a link, so the order of calls in a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include "fakes/started_service.h"

namespace drennik {
namespace {

using fakes::StartedService;
using st = SocketState;

// Link 1 gives no port and gets 1201, as the expected texts "pbx-one:1201" show; link 2 sets its
// own. With connection_interval=30, thirty ticks of the connect timer make one sweep.
const char* kTwoLinks =
    "[TCP Service]\n"
    "connection_interval=30\nfile_interval=600\ntimeout_interval=600\n"
    "1=pbx-one\n2=pbx-two:2000\n";

const char* kTwoLinksDebug =
    "[TCP Service]\n"
    "debug_mode=1\nconnection_interval=30\nfile_interval=600\ntimeout_interval=600\n"
    "1=pbx-one\n2=pbx-two:2000\n";

// One start state and what a single sweep must make of it: the calls counted on the socket and the
// state left behind. For "error" that is no connect, one close and kClosed.
struct SweepCase {
  const char* name;
  SocketState state;
  int connects;
  int closes;
  SocketState stateAfter;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

class ConnectSweepState : public testing::TestWithParam<SweepCase> {};

TEST_P(ConnectSweepState, ActsOnClosedAndErrorLinksOnly) {
  const SweepCase& c = GetParam();
  StartedService s(kTwoLinks);
  s.link(1).currentState = c.state;
  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(1).connects, c.connects);
  EXPECT_EQ(s.link(1).closes, c.closes);
  EXPECT_EQ(s.link(1).currentState, c.stateAfter);
}

// The four states between closed and error must come out unchanged with no call made, so that a
// sweep never disturbs an attempt or a connection under way.
INSTANTIATE_TEST_SUITE_P(
    States, ConnectSweepState,
    testing::Values(SweepCase{"closed", st::kClosed, 1, 0, st::kConnecting},
                    SweepCase{"error", st::kError, 0, 1, st::kClosed},
                    SweepCase{"resolving", st::kResolving, 0, 0, st::kResolving},
                    SweepCase{"connecting", st::kConnecting, 0, 0, st::kConnecting},
                    SweepCase{"connected", st::kConnected, 0, 0, st::kConnected},
                    SweepCase{"closing", st::kClosing, 0, 0, st::kClosing}),
    [](const auto& info) { return std::string(info.param.name); });

// An error link takes two sweeps to come back: the first only closes it, the second finds it
// closed and connects it.
TEST(ConnectSweep, ErrorLinkIsConnectedAtTheFollowingSweep) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = st::kError;
  s.svc->ConnectSweep();
  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(1).closes, 1);
  EXPECT_EQ(s.link(1).connects, 1);
}

// A port out of range made the connect call throw at every sweep, and the
// links after it in the table never connected.
TEST(ConnectSweep, ConnectFailingAtTheCallFailsThatLinkAlone) {
  // Sixty ticks are two sweeps. Link 1 throws in both, so it writes two entries with id 108, and
  // each time it must end up closed or the second sweep would not try it again. Link 2 is reached
  // in the first sweep despite the throw before it, and is left alone in the second because it is
  // already connecting.
  StartedService s(kTwoLinks);
  s.link(1).connectThrows = true;
  for (int tick = 0; tick < 60; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.link(2).connects, 1) << "connecting since the first sweep";
  int errors = 0;
  for (const auto& entry : s.entries()) {
    EXPECT_NE(entry.id, 109) << entry.text;
    if (entry.id == 108) {
      ++errors;
      EXPECT_EQ(entry.type, 2);
      EXPECT_EQ(entry.text,
                "Error from pbx-one:1201\r\nDescription:\r\nconnect refused at the call\r\n"
                "Closing connection...");
    }
  }
  EXPECT_EQ(errors, 2) << "tried again at every sweep";
  // A connect that failed at the call must not count as activity.
  EXPECT_FALSE(s.svc->linkSlots()[1].active);
}

TEST(ConnectSweep, TracesOnlyInDebugMode) {
  StartedService quiet(kTwoLinks);
  quiet.svc->ConnectSweep();
  EXPECT_EQ(quiet.fake.logText().find("Connecting to"), std::string::npos);

  // The log is read through the fake after one sweep. The single event entry was there before the
  // sweep, so the trace goes to the log alone.
  StartedService traced(kTwoLinksDebug);
  traced.svc->ConnectSweep();
  const std::string log = traced.fake.logText();
  EXPECT_NE(log.find("Connecting to pbx-one:1201\n"), std::string::npos);
  EXPECT_NE(log.find("Connecting to pbx-two:2000\n"), std::string::npos);
  EXPECT_EQ(traced.entries().size(), 1U) << "the sweep writes no event entry";
}

// Links 1 to `count`, each to a PBX of its own.
std::string manyLinks(int count) {
  std::string ini =
      "[TCP Service]\nconnection_interval=30\nfile_interval=600\ntimeout_interval=600\n";
  for (int link = 1; link <= count; ++link) {
    ini += std::to_string(link) + "=pbx-" + std::to_string(link) + "\n";
  }
  return ini;
}

// Counts the links from 1 to count that are opening. The loop variable is 16 bits wide, so count
// must stay below 32767 or the loop would not end.
int connecting(StartedService& s, int count) {
  int links = 0;
  for (std::int16_t link = 1; link <= count; ++link) {
    if (s.link(link).currentState == st::kConnecting) ++links;
  }
  return links;
}

// Picks the open-file warnings out of all entries, in the order written, and checks on the way
// that each has type 2. Tests compare the size of the result to see whether a warning was
// repeated.
std::vector<std::string> leftOutWarnings(const StartedService& s) {
  std::vector<std::string> texts;
  for (const auto& entry : s.entries()) {
    if (entry.text.find("leaves no room") != std::string::npos) {
      EXPECT_EQ(entry.type, 2);
      texts.push_back(entry.text);
    }
  }
  return texts;
}

// With too few descriptors the sockets took them all: no file could be
// made and every ticket failed to be stored.
TEST(ConnectSweep, ConnectsOnlyTheLinksTheOpenFileLimitHoldsAndSaysSoOnce) {
  StartedService s(manyLinks(10));
  // Two descriptors per link and 64 for the service: six links need 6 * 2 + 64 = 76, all ten need
  // 84. The sweep therefore stops after link 6 and reports 7-10.
  s.fake.process.fileLimit = descriptorsNeeded(6);
  s.svc->ConnectSweep();
  EXPECT_EQ(connecting(s, 10), 6);
  EXPECT_EQ(s.link(6).connects, 1);
  EXPECT_EQ(s.link(7).connects, 0);
  EXPECT_EQ(
      leftOutWarnings(s),
      std::vector<std::string>{
          "The open-file limit of 76 leaves no room for 4 of 10 links, not connected: 7-10\r\n"
          "They are connected as descriptors free. A limit of 84 holds every link: two "
          "descriptors per link and 64 for the service itself."});
  // The health text is read from the status board, so the status is published first. It gives the
  // number of paused links and names the first of them.
  s.svc->publishStatus();
  EXPECT_EQ(s.svc->statusBoard().healthProblem(),
            "4 links paused, link 7 (pbx-7:1201) for descriptors");

  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(7).connects, 0) << "no descriptor freed";
  s.link(2).currentState = st::kError;  // still holds its socket until the sweep closes it
  // This sweep closes link 2, but its descriptors are not given to link 7 until the sweep after,
  // which is why link 7 still has no connect here.
  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(7).connects, 0);
  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(7).connects, 1) << "the links left out come first";
  EXPECT_EQ(s.link(2).connects, 1) << "and the link that let go waits its turn";
  EXPECT_EQ(leftOutWarnings(s).size(), 1U) << "said again only after none was left out";

  // Lifting the limit lets a sweep leave no link out, and that is what arms the warning again.
  // Without this step the shortage below would go unreported, like the repeated ones above.
  s.fake.process.fileLimit = UINT64_MAX;
  s.svc->ConnectSweep();
  EXPECT_EQ(connecting(s, 10), 10);
  s.svc->publishStatus();
  EXPECT_EQ(s.svc->statusBoard().healthProblem(), "");
  // Nine links need 9 * 2 + 64 = 82. With links 1 and 3 closed, the eight still connecting take
  // 80, so link 1 gets the last two descriptors and only link 3 is left out.
  s.fake.process.fileLimit = descriptorsNeeded(9);
  s.link(1).currentState = st::kClosed;
  s.link(3).currentState = st::kClosed;
  s.svc->ConnectSweep();
  ASSERT_EQ(leftOutWarnings(s).size(), 2U);
  EXPECT_NE(leftOutWarnings(s)[1].find("leaves no room for 1 of 10 links, not connected: 3\r\n"),
            std::string::npos);
}

// A closed link still holds the file it wrote to until the rotation: it
// needs one descriptor to come back, and a link that has none needs two.
TEST(ConnectSweep, CountsTheFileAClosedLinkStillHolds) {
  StartedService s(manyLinks(2));
  // The limit is 1 * 2 + 64 + 1 = 67. Link 1 takes two, and the one left over is too little for
  // link 2.
  s.fake.process.fileLimit = descriptorsNeeded(1) + 1;
  s.svc->ConnectSweep();
  ASSERT_EQ(s.link(1).connects, 1);
  ASSERT_EQ(s.link(2).connects, 0);
  // Data arriving on a connected link opens its file. Setting the state to closed by hand
  // afterwards leaves the file open, which is the situation under test.
  s.link(1).currentState = st::kConnected;
  s.link(1).pending = "ticket";
  s.svc->DataArrival(1);
  ASSERT_TRUE(s.svc->linkSlots()[1].fileOpen);
  s.link(1).currentState = st::kClosed;

  // Link 1's file brings the use to 65, and link 2, left out before, goes first and takes it to
  // 67. Link 1 would need one more for its socket and has to wait.
  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(2).connects, 1);
  EXPECT_EQ(s.link(1).connects, 1)
      << "its file and link 2's socket and room for a file fill the limit";

  // The limit is now 68 with 67 in use. The single free descriptor is enough for link 1, which
  // already has its file.
  s.fake.process.fileLimit = descriptorsNeeded(2);  // one short of another link's two
  s.svc->ConnectSweep();
  EXPECT_EQ(s.link(1).connects, 2) << "one descriptor is enough for it";
}

// 9,899 refusing links held the event loop for the whole sweep.
TEST(ConnectSweep, ManyLinksAreSweptInSlicesBetweenEventsAndNoSweepStartsMeanwhile) {
  // The count gives 100 links that need nothing, two full slices and a last one of 10, so the
  // sweep has to skip, continue twice and then finish.
  const int count = 100 + 2 * static_cast<int>(kLinksPerSweepSlice) + 10;
  StartedService s(manyLinks(count));
  for (std::int16_t link = 1; link <= 100; ++link) s.link(link).currentState = st::kConnected;
  s.svc->ConnectSweep();
  EXPECT_EQ(connecting(s, count), static_cast<int>(kLinksPerSweepSlice))
      << "the links it has nothing to do for are not counted";
  // The first slice runs inside the call and leaves one task posted for the next. While that task
  // waits, sweeping() holds off any sweep the timer would start.
  ASSERT_EQ(s.fake.loop.posted.size(), 1U);
  EXPECT_TRUE(s.svc->sweeping());

  for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.fake.loop.posted.size(), 1U) << "the tick started no sweep of its own";
  // Two tasks run: the second full slice, which posts the third, and the third with the last 10
  // links. No link may have been connected twice on the way.
  EXPECT_EQ(s.fake.loop.runPosted(), 2);
  EXPECT_EQ(connecting(s, count), count - 100);
  EXPECT_FALSE(s.svc->sweeping());
  for (std::int16_t link = 1; link <= count; ++link) ASSERT_LE(s.link(link).connects, 1) << link;

  // All links are closed again so that a new sweep has work for every slice. The last link lies in
  // the final slice, so its count stays at 1 only if the posted slices do nothing after Unload.
  for (std::int16_t link = 1; link <= count; ++link) s.link(link).currentState = st::kClosed;
  s.svc->ConnectSweep();
  s.svc->Unload();
  s.fake.loop.runPosted();
  EXPECT_EQ(s.link(count).connects, 1) << "the shutdown abandoned the sweep under way";
}

// A sweep that failed part-way stayed under way for good: no sweep started
// again and no link was ever connected after.
TEST(ConnectSweep, AFailedSweepEndsThereAndTheNextOneRuns) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = st::kError;
  s.link(1).closeThrows = true;
  // The throw on closing link 1 ends the sweep before link 2 is reached. It is reported under the
  // timer's procedure name, and sweeping() must be false again or the next thirty ticks would
  // start nothing.
  for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.entries().back().text, "close refused\r\nProcedure: tmrConnectTCP_Timer");
  EXPECT_EQ(s.link(2).connects, 0);
  EXPECT_FALSE(s.svc->sweeping());

  s.link(1).closeThrows = false;
  for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();
  EXPECT_EQ(s.link(1).currentState, st::kClosed);
  EXPECT_EQ(s.link(2).connects, 1);
}

// One inactivity pass over link 1: active says whether wsClient_Connect ran first, force is passed
// on to the pass, and closed says whether the socket must be closed.
struct InactivityCase {
  const char* name;
  bool active;
  bool force;
  SocketState state;
  bool closed;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const InactivityCase& c, std::ostream* out) { *out << c.name; }

class InactivitySweep : public testing::TestWithParam<InactivityCase> {};

TEST_P(InactivitySweep, ClosesInactiveOrForcedOpenLinksAndClearsEveryFlag) {
  const InactivityCase& c = GetParam();
  StartedService s(kTwoLinks);
  s.link(1).currentState = c.state;
  if (c.active) s.svc->wsClient_Connect(1);
  s.svc->CloseConnections(c.force);
  EXPECT_EQ(s.link(1).closes, c.closed ? 1 : 0);
  EXPECT_FALSE(s.svc->linkSlots()[1].active);
}

// Force overrides the active flag but not the state: a link that is already closed gets no close
// call either way. The flag is cleared in every case, also when the link stays open.
INSTANTIATE_TEST_SUITE_P(
    Cases, InactivitySweep,
    testing::Values(InactivityCase{"inactive_connected", false, false, st::kConnected, true},
                    InactivityCase{"inactive_opening", false, false, st::kConnecting, true},
                    InactivityCase{"active_connected", true, false, st::kConnected, false},
                    InactivityCase{"forced_active", true, true, st::kConnected, true},
                    InactivityCase{"forced_error", true, true, st::kError, true},
                    InactivityCase{"inactive_closed", false, false, st::kClosed, false},
                    InactivityCase{"forced_closed", false, true, st::kClosed, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Starting a connect sets the active flag too. The first pass spends the flag and spares the link,
// and the second finds it unset and closes the attempt.
TEST(InactivitySweep, ConnectStartedSinceThePassBeforeCountsAsActive) {
  StartedService s(kTwoLinks);
  s.svc->ConnectSweep();
  s.svc->CloseConnections(false);
  EXPECT_EQ(s.link(1).closes, 0);
  EXPECT_FALSE(s.svc->linkSlots()[1].active);
  s.svc->CloseConnections(false);
  EXPECT_EQ(s.link(1).closes, 1) << "still not up one whole period later";
}

TEST(InactivitySweep, LinkThatCameUpIsClosedByTheSecondPassWithoutData) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = st::kConnected;
  s.svc->wsClient_Connect(1);
  s.svc->CloseConnections(false);
  EXPECT_EQ(s.link(1).closes, 0);
  s.svc->CloseConnections(false);
  EXPECT_EQ(s.link(1).closes, 1);
}

TEST(WsClientConnect, ReportsSendsOnConnectRunsPendingEventsThenMarksActive) {
  StartedService s(kTwoLinks);
  s.link(2).currentState = st::kConnected;
  s.link(2).peer = "192.0.2.7";
  // Starts as true so that the check below also fails if the pending pass never ran and the hook
  // set nothing.
  bool activeDuringPass = true;
  s.fake.loop.onPending = [&] { activeDuringPass = s.svc->linkSlots()[2].active; };
  s.svc->wsClient_Connect(2);

  ASSERT_EQ(s.link(2).sent.size(), 1U);
  // The length is given because the first byte is zero, and a plain literal would end there.
  EXPECT_EQ(s.link(2).sent[0], ByteString("\x00\x01\x53", 3));
  EXPECT_FALSE(activeDuringPass);
  EXPECT_TRUE(s.svc->linkSlots()[2].active);
  const auto& entry = s.entries().back();
  EXPECT_EQ(entry.type, 0);
  EXPECT_EQ(entry.id, 110);
  EXPECT_EQ(entry.text, "Connection established: 192.0.2.7:2000");
}

TEST(WsClientConnect, InactivitySweepInTheNestedPassClosesTheNewLink) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = st::kConnected;
  // The hook sweeps while the handler is still inside its pending pass, before the active flag is
  // set, so the new link looks inactive and is closed.
  s.fake.loop.onPending = [&] { s.svc->CloseConnections(false); };
  s.svc->wsClient_Connect(1);
  EXPECT_EQ(s.link(1).closes, 1);
  EXPECT_TRUE(s.svc->linkSlots()[1].active) << "set on the closed link after the pass";
  // The flag left on the closed link does no lasting harm: the next pass clears it without another
  // close.
  s.svc->CloseConnections(false);
  EXPECT_FALSE(s.svc->linkSlots()[1].active);
}

// The send comes first in the handler, so when it throws neither the pending pass nor the setting
// of the flag is reached.
TEST(WsClientConnect, FailedSendIsReportedAndLeavesActiveAlone) {
  StartedService s(kTwoLinks);
  s.link(1).sendThrows = true;
  s.svc->wsClient_Connect(1);
  EXPECT_FALSE(s.svc->linkSlots()[1].active);
  EXPECT_EQ(s.entries().back().text, "send refused\r\nProcedure: wsClient_Connect");
  EXPECT_EQ(s.fake.loop.pendingPasses, 0);
}

TEST(WsClientClose, ClosesAndReportsOnceKeepingActive) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = st::kConnected;
  s.link(1).peer = "192.0.2.1";
  s.svc->wsClient_Connect(1);
  // The connect wrote an entry of its own, so the close is measured against the count taken here.
  const auto before = s.entries().size();
  s.svc->wsClient_Close(1);
  EXPECT_EQ(s.link(1).currentState, st::kClosed);
  ASSERT_EQ(s.entries().size(), before + 1);
  EXPECT_EQ(s.entries().back().text, "Disconnected from 192.0.2.1:1201");
  EXPECT_EQ(s.entries().back().id, 110);
  EXPECT_TRUE(s.svc->linkSlots()[1].active);
  EXPECT_EQ(s.link(1).connects, 0) << "reconnected by the next sweep, not at once";
}

TEST(WsClientError, WritesTheFourLineEntryClosesAndClearsActive) {
  StartedService s(kTwoLinks);
  s.link(2).currentState = st::kConnected;
  s.svc->wsClient_Connect(2);
  s.link(2).currentState = st::kError;
  // The entry names the link by its configured host and port and carries the description, but not
  // the error number passed in.
  s.svc->wsClient_Error(2, 10061, "Connection refused");
  const auto& entry = s.entries().back();
  EXPECT_EQ(entry.type, 2);
  EXPECT_EQ(entry.id, 108);
  EXPECT_EQ(
      entry.text,
      "Error from pbx-two:2000\r\nDescription:\r\nConnection refused\r\nClosing connection...");
  EXPECT_EQ(s.link(2).currentState, st::kClosed);
  EXPECT_FALSE(s.svc->linkSlots()[2].active);
}

// The flag is cleared only after the close, so a close that throws leaves it set, and the failure
// becomes the last entry.
TEST(WsClientError, FailedCloseIsReportedAndLeavesActive) {
  StartedService s(kTwoLinks);
  s.link(1).currentState = st::kConnected;
  s.svc->wsClient_Connect(1);
  s.link(1).closeThrows = true;
  s.svc->wsClient_Error(1, 1, "reset");
  EXPECT_TRUE(s.svc->linkSlots()[1].active);
  EXPECT_EQ(s.entries().back().text, "close refused\r\nProcedure: wsClient_Error");
}

}  // namespace
}  // namespace drennik
