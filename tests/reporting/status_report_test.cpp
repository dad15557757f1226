// What the running collector tells of itself: the --status table, the
// metrics, the health verdict, the service manager's status line, and the
// link fields of the entries, on the fake platform with one link up and one
// failing; and the texts of hand-made snapshots.

#include "reporting/status_report.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/started_service.h"

namespace drennik {
namespace {

using fakes::StartedService;

// The second link names no port, and the tests expect its peer as pbx-two:1201, so these lines
// also cover the default port. Both kinds of timer count ticks: a connect sweep needs 30 of them,
// and no test here ticks the file timer often enough to reach a rotation.
const std::string kTwoLinks =
    "[TCP Service]\nconnection_interval=30\nfile_interval=600\ntimeout_interval=600\n"
    "1=pbx-one:2000\n2=pbx-two\n";

// The fixed clock reads 2024-03-05 14:07:09 UTC (local time is UTC here).
constexpr std::int64_t kStart = 1709647629;

// A plain substring search. Callers end the part they look for with a line feed where the whole
// value matters: without it, a count of 2 would also match 20.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so a test may move the clock and the links
// without touching the next one.
class LinkReports : public testing::Test {
 protected:
  // The member s is built before this body runs, so the service has already started at kStart. The
  // handlers are then called by hand, with the clock set before each event, and these offsets are
  // the source of the times the tests expect.
  LinkReports() {
    for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();  // both connecting
    s.fake.clock.unix = kStart + 40;
    s.link(1).currentState = SocketState::kConnected;
    s.svc->wsClient_Connect(1);
    s.fake.clock.unix = kStart + 50;
    // DataArrival runs after each text is set, so the two tickets become two records. Each text
    // has ten characters and the expected total is 24 bytes, that is twice 10 + 2.
    s.link(1).pending = "ticket one";
    s.svc->DataArrival(1);
    s.link(1).pending = "ticket two";
    s.svc->DataArrival(1);
    // The clock steps back here, from 50 to 45 seconds after the start, so that link 2 fails
    // before link 1's last ticket although its handler runs later.
    s.fake.clock.unix = kStart + 45;
    s.link(2).currentState = SocketState::kError;
    s.svc->wsClient_Error(2, 10061, "Connection refused");
    // The moment the reports are made. The last ticket came at 50 and the failure at 45, hence "3
    // s ago" and "(8 s)" in the expected texts.
    s.fake.clock.unix = kStart + 53;
  }

  // A request's reply once the next file tick has published what changed.
  std::string reply(const std::string& request) {
    // Without this the reply would still come from the snapshot published before the events of the
    // test.
    s.svc->publishStatus();
    return s.svc->controlReply(request);
  }

  // Link 2 is retried by the next connect sweep and refused again.
  void retryLink2() {
    s.fake.clock.unix = kStart + 60;
    // A link in the error state needs two sweeps: one closes its socket, the next opens it again.
    // The ticks do not move the fake clock, which stays at 60 until it is set to 70 for the second
    // refusal.
    for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();  // closed
    for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();  // connecting
    s.fake.clock.unix = kStart + 70;
    s.link(2).currentState = SocketState::kError;
    // The error number stays the same and the text differs, so the status table shows whether the
    // latest error has replaced the earlier one.
    s.svc->wsClient_Error(2, 10061, "Connection timed out");
  }

  StartedService s{kTwoLinks};
};

TEST_F(LinkReports, StatusShowsEachLinkWhatWentWrongOnItAndTheService) {
  const std::string text = reply("status");
  // Cuts the reply before the disk line, so that the table can be compared exactly. Should that
  // line be absent, find gives npos, substr returns the whole reply, and the comparison fails.
  const std::string links = text.substr(0, text.find("Disk reserve: "));
  EXPECT_EQ(links,
            "drennik 3.0.1, debug mode, running since 2024-03-05 14:07:09 in " +
                s.fake.folder.str() +
                "\n"
                "LINK  PBX           STATE       SINCE                LAST TICKET          "
                "   RECORDS         BYTES  FILE\n"
                "1     pbx-one:2000  up          2024-03-05 14:07:49  2024-03-05 14:07:59  "
                "         2            24  1_20240305140709.vrk\n"
                "      1 connects, 0 disconnects, 0 errors, 0 busy answers, 0 keep-alives "
                "answered\n"
                "2     pbx-two:1201  closed      2024-03-05 14:07:54  -                    "
                "         0             0  -\n"
                "      down since 2024-03-05 14:07:54 (8 s), last error at 2024-03-05 14:07:54: "
                "Connection refused\n"
                "      0 connects, 0 disconnects, 1 errors, 0 busy answers, 0 keep-alives "
                "answered\n");
  // The data folder and its free bytes come between this part and the next one checked; neither is
  // pinned to a value.
  EXPECT_TRUE(has(text, "\nDisk reserve: 67108864 of 67108864 bytes left; data folder: "));
  EXPECT_TRUE(has(text, " bytes free\nRotations: 0; 0 bytes held in memory\n"));
  EXPECT_TRUE(has(text,
                  "\n1 of 2 links up, last ticket 3 s ago; 2 records, 24 bytes since the "
                  "start\n"))
      << text;
}

TEST_F(LinkReports, DownSinceIsTheFirstFailureAndOutlastsTheRetries) {
  retryLink2();
  const std::string metrics = reply("metrics");
  // The trailing space belongs to the sample line, so a value can be appended straight after it.
  const std::string link2 = "{link=\"2\",peer=\"pbx-two:1201\"} ";
  EXPECT_TRUE(has(metrics, "drennik_link_down_since_timestamp_seconds" + link2 +
                               std::to_string(kStart + 45) + "\n"))
      << metrics;
  // The two times part here: the last error moves to the refusal at 70, while down-since stays at
  // the first one, at 45. The status text below shows the same as 70 - 45 = 25 s.
  EXPECT_TRUE(has(metrics, "drennik_link_last_error_timestamp_seconds" + link2 +
                               std::to_string(kStart + 70) + "\n"));
  EXPECT_TRUE(has(metrics, "drennik_link_errors_total" + link2 + "2\n"));
  EXPECT_TRUE(has(reply("status"),
                  "down since 2024-03-05 14:07:54 (25 s), last error at 2024-03-05 14:08:19: "
                  "Connection timed out\n"));

  // Up again, the run of failures is over; the next loss of the connection
  // starts a new one.
  s.link(2).currentState = SocketState::kConnected;
  // A successful connect sets down-since to 0, which stands for not being down.
  s.svc->wsClient_Connect(2);
  EXPECT_TRUE(has(reply("metrics"), "drennik_link_down_since_timestamp_seconds" + link2 + "0\n"));
  s.fake.clock.unix = kStart + 90;
  s.link(2).currentState = SocketState::kClosed;
  s.svc->wsClient_Close(2);
  const std::string after = reply("metrics");
  // The new run of failures starts at the close, at 90; the 45 of the earlier run must not come
  // back. The two refused attempts counted as errors and not as connects, so the connect total is
  // 1.
  EXPECT_TRUE(has(after, "drennik_link_down_since_timestamp_seconds" + link2 +
                             std::to_string(kStart + 90) + "\n"));
  EXPECT_TRUE(has(after, "drennik_link_connects_total" + link2 + "1\n"));
  EXPECT_TRUE(has(after, "drennik_link_disconnects_total" + link2 + "1\n"));
}

// The times are written out as numbers: 1709647669 is kStart + 40, the connect of link 1, and
// 1709647679 is kStart + 50, its last ticket. A time of 0 means it has not happened, as for link
// 2's last ticket.
TEST_F(LinkReports, MetricsCarryTheSameCounters) {
  const std::string text = reply("metrics");
  for (const char* sample : {
           "drennik_build_info{version=\"3.0.1\",mode=\"debug\"} 1\n",
           "drennik_running 1\n",
           "process_start_time_seconds 1709647629\n",
           "drennik_links 2\n",
           "drennik_links_up 1\n",
           "drennik_links_paused{reason=\"disk_full\"} 0\n",
           "drennik_disk_reserve_bytes 67108864\n",
           "drennik_disk_reserve_left_bytes 67108864\n",
           "drennik_disk_reserve_in_use_since_timestamp_seconds 0\n",
           "drennik_unfinalised_files 0\n",
           "drennik_rotations_total 0\n",
           "drennik_held_bytes 0\n",
           "drennik_link_up{link=\"1\",peer=\"pbx-one:2000\"} 1\n",
           "drennik_link_up{link=\"2\",peer=\"pbx-two:1201\"} 0\n",
           "drennik_link_state_since_timestamp_seconds{link=\"1\",peer=\"pbx-one:2000\"} "
           "1709647669\n",
           "drennik_link_down_since_timestamp_seconds{link=\"1\",peer=\"pbx-one:2000\"} 0\n",
           "drennik_link_reading_paused{link=\"1\",peer=\"pbx-one:2000\"} 0\n",
           "drennik_link_connects_total{link=\"1\",peer=\"pbx-one:2000\"} 1\n",
           "drennik_link_records_total{link=\"1\",peer=\"pbx-one:2000\"} 2\n",
           "drennik_link_bytes_total{link=\"1\",peer=\"pbx-one:2000\"} 24\n",
           "drennik_link_last_ticket_timestamp_seconds{link=\"1\",peer=\"pbx-one:2000\"} "
           "1709647679\n",
           "drennik_link_last_ticket_timestamp_seconds{link=\"2\",peer=\"pbx-two:1201\"} 0\n",
           "drennik_link_errors_total{link=\"2\",peer=\"pbx-two:1201\"} 1\n",
           "drennik_link_file_open{link=\"1\",peer=\"pbx-one:2000\"} 1\n",
           "# TYPE drennik_link_records_total counter\n",
       }) {
    EXPECT_TRUE(has(text, sample)) << sample << "\n" << text;
  }
  // The exposition format wants each family's samples together, after its
  // HELP and TYPE lines.
  EXPECT_LT(text.find("drennik_link_up{link=\"2\""),
            text.find("# HELP drennik_link_state_since_timestamp_seconds"));
}

TEST_F(LinkReports, TheFileTickPublishesTheSnapshotAndReportsAliveWithTheSummary) {
  s.fileTimer().tick();
  // This is 350 seconds after the start and 300 after the last ticket at 50, so the second summary
  // changes from seconds to minutes: "5 min ago".
  s.fake.clock.unix = kStart + 60 * 5 + 50;
  s.fileTimer().tick();
  EXPECT_EQ(s.fake.serviceControl.alive,
            (std::vector<std::string>{"1 of 2 links up, last ticket 3 s ago",
                                      "1 of 2 links up, last ticket 5 min ago"}));
  EXPECT_EQ(s.svc->statusBoard().latest()->now, kStart + 60 * 5 + 50);
  // Link 2 is still down at this point, yet the verdict is empty: a link that cannot connect does
  // not make the service unhealthy.
  EXPECT_EQ(s.svc->statusBoard().healthProblem(), "");
}

// Each snapshot is taken in the room of the one before the latest: nothing
// of that one may show through.
TEST_F(LinkReports, ASnapshotTakenInTheRoomOfAnEarlierOneShowsOnlyTheNow) {
  // Several publishes in a row, so that the reused snapshots too have been filled with the open
  // file's name before it goes away.
  for (int publish = 0; publish < 3; ++publish) s.svc->publishStatus();
  const auto before = s.svc->statusBoard().latest();
  ASSERT_EQ(before->links.size(), 2u);
  // Checks the precondition: had no file been open, the later check for an empty name would prove
  // nothing.
  EXPECT_FALSE(before->links[0].openFile.empty());

  s.svc->CloseFiles();
  s.fake.clock.unix = kStart + 90;
  // Repeated so that a reused snapshot gets its turn as the latest; a single publish could miss a
  // name left over in the other one.
  for (int publish = 0; publish < 3; ++publish) {
    s.svc->publishStatus();
    const auto now = s.svc->statusBoard().latest();
    ASSERT_EQ(now->links.size(), 2u);
    EXPECT_EQ(now->links[0].peer, "pbx-one:2000");
    EXPECT_EQ(now->links[0].openFile, "") << "the file closed at the rotation";
    // The record count runs from the start of the service and not per file, so closing the file
    // leaves it at 2.
    EXPECT_EQ(now->links[0].records, 2u);
    EXPECT_EQ(now->links[1].lastError, before->links[1].lastError);
    EXPECT_EQ(now->unfinalised.size(), before->unfinalised.size());
    EXPECT_EQ(now->now, kStart + 90);
  }
}

TEST_F(LinkReports, EntriesAboutALinkCarryItsIndexAndPeer) {
  std::vector<std::pair<std::string, std::int16_t>> byText;
  for (const auto& entry : s.entries()) {
    // Keeps the first line of each entry, as the lines after it hold details this test does not
    // compare. For an entry of one line find gives npos and the whole text stays. Link 0 means the
    // entry is about no link.
    byText.emplace_back(entry.text.substr(0, entry.text.find("\r\n")), entry.link);
  }
  EXPECT_EQ(byText, (std::vector<std::pair<std::string, std::int16_t>>{
                        {"Service attempted to start with the following settings:", 0},
                        {"Connection established: 10.0.0.1:2000", 1},
                        {"Error from pbx-two:1201", 2}}));
  EXPECT_EQ(s.entries()[1].peer, "pbx-one:2000");
  EXPECT_EQ(s.entries()[2].peer, "pbx-two:1201");
}

TEST_F(LinkReports, HandlersRunInANestedPassReportForThemselves) {
  // A tick that fails inside link 1's connected handler makes no entry
  // about link 1.
  s.fake.loop.onPending = [this] { s.svc->ErrorHandler("from a tick", "tmrFileTimer_Timer"); };
  s.link(1).currentState = SocketState::kConnected;
  s.svc->wsClient_Connect(1);
  const auto& entries = s.entries();
  ASSERT_GE(entries.size(), 2U);
  // The connect entry is written before the nested pass runs, so it comes last but one. The error
  // raised in that pass follows with link 0, although link 1's handler has not yet returned.
  EXPECT_EQ(entries[entries.size() - 2].link, 1);  // "Connection established"
  EXPECT_EQ(entries.back().text, "from a tick\r\nProcedure: tmrFileTimer_Timer");
  EXPECT_EQ(entries.back().link, 0);
}

TEST(StatusReport, BeforeTheStartNoLinkIsShownAndTheServiceIsNotHealthy) {
  fakes::FakePlatform fake;
  fake.process.arguments = "--debug";  // no INI file: the start fails
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  // Nothing is published by hand here: after the failed start both requests must still get an
  // answer, with zero links.
  EXPECT_TRUE(has(svc.controlReply("status"), "0 of 0 links up, no ticket yet"));
  EXPECT_TRUE(has(svc.controlReply("metrics"), "drennik_links 0\n"));
  EXPECT_TRUE(has(svc.controlReply("metrics"), "drennik_running 0\n"));
  EXPECT_EQ(svc.statusBoard().healthProblem(), "the service is not running");
}

TEST(StatusEndpoint, ServesTheBoardWhereConfiguredUntilTheUnload) {
  StartedService s("[TCP Service]\n1=pbx\n[Status]\nlisten=127.0.0.1:9187\n");
  EXPECT_EQ(s.fake.statusEndpoint.listening, "127.0.0.1:9187");
  // The endpoint gets a pointer to the service's own board and not a copy, so it serves whatever
  // is published later. That pointer is also why listening has to end at the unload, before the
  // service is gone.
  ASSERT_EQ(s.fake.statusEndpoint.pages, &s.svc->statusBoard());
  EXPECT_EQ(s.fake.statusEndpoint.pages->healthProblem(), "") << "published at the start";
  EXPECT_TRUE(has(s.entries().back().text, "Metrics and health served on http://127.0.0.1:9187"));
  s.svc->Unload();
  EXPECT_EQ(s.fake.statusEndpoint.listening, "");
}

TEST(StatusEndpoint, OneThatCannotListenIsReportedAndTheServiceRuns) {
  fakes::FakePlatform fake;
  // Has to be set before Form_Load, which is where listening is tried. StartedService starts the
  // service while it is being built, too early for this, so the parts are put together by hand.
  fake.statusEndpoint.refuse = true;
  fake.writeIni("[TCP Service]\n1=pbx\n[Status]\nlisten=127.0.0.1:9187\n");
  fake.process.arguments = "--debug";
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  EXPECT_TRUE(svc.loaded());
  ASSERT_FALSE(fake.serviceControl.entries.empty());
  EXPECT_EQ(fake.serviceControl.entries.back().type, evt::kWarning);
  EXPECT_EQ(fake.serviceControl.entries.back().text,
            "The status endpoint cannot listen on 127.0.0.1:9187: cannot listen on "
            "127.0.0.1:9187\r\nMetrics and health are not served over HTTP; --status and "
            "--metrics still work.");
}

struct LabelCase {
  // Becomes part of the test's name, so it may hold letters and digits but no spaces or
  // punctuation.
  const char* name;
  std::string text;
  std::string label;
};

class LabelValue : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelValue, IsValidUtf8WithTheFormatsEscapes) {
  EXPECT_EQ(labelValue(GetParam().text), GetParam().label);
}

// A byte that is not part of valid UTF-8 becomes a backslash, x and two hex digits, and that
// backslash is then doubled as the format demands: the byte FC gives \\xFC. Each byte of a bad
// sequence is written by itself. ED A0 80 would be the surrogate U+D800, F4 90 80 80 would be
// U+110000, just past the last code point, and E2 82 lacks its third byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, LabelValue,
    testing::Values(LabelCase{"Plain", "pbx-one:1201", "pbx-one:1201"},
                    LabelCase{"QuoteBackslashLineFeed", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
                    LabelCase{"ValidUtf8Stays", "z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x93\x9E",
                              "z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x93\x9E"},
                    LabelCase{"Latin1Byte", "z\xFCrich", "z\\\\xFCrich"},
                    LabelCase{"Overlong", "\xC0\xAF", "\\\\xC0\\\\xAF"},
                    LabelCase{"Surrogate", "\xED\xA0\x80", "\\\\xED\\\\xA0\\\\x80"},
                    LabelCase{"CutShort", "ab\xE2\x82", "ab\\\\xE2\\\\x82"},
                    LabelCase{"PastU10FFFF", "\xF4\x90\x80\x80", "\\\\xF4\\\\x90\\\\x80\\\\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows a quote and a backslash from the INI text to the metrics reply, which shows that the
// peer label really passes through the escaping.
TEST(StatusReport, LabelValuesOfTheConfigurationAreEscaped) {
  StartedService s("[TCP Service]\n1=pbx\"one\\two\n");
  EXPECT_TRUE(has(s.svc->controlReply("metrics"), "{link=\"1\",peer=\"pbx\\\"one\\\\two:1201\"}"));
}

// What needs an operator, from hand-made snapshots: the health verdict and
// the status line say the same.
struct HealthCase {
  const char* name;
  // A plain function pointer, so the lambdas of the cases cannot capture anything; they work on
  // the snapshot they are given.
  void (*change)(StatusSnapshot&);
  std::string problem;  // "" healthy
  std::string summary;
};

// The healthy baseline that each case changes in one respect. No last ticket is set, hence "no
// ticket yet" in the summaries, and the time is 600 seconds after the start, from which ages are
// counted.
StatusSnapshot runningSnapshot() {
  StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.now = kStart + 600;
  snapshot.started = kStart;
  for (std::int16_t index = 1; index <= 3; ++index) {
    LinkSnapshot link;
    link.index = index;
    link.peer = "pbx-" + std::to_string(index) + ":1201";
    link.up = true;
    link.state = "up";
    snapshot.links.push_back(link);
  }
  return snapshot;
}

class Health : public testing::TestWithParam<HealthCase> {};

TEST_P(Health, NamesWhatNeedsAnOperator) {
  StatusSnapshot snapshot = runningSnapshot();
  GetParam().change(snapshot);
  EXPECT_EQ(healthProblem(snapshot), GetParam().problem);
  EXPECT_EQ(summaryLine(snapshot), GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(
    States, Health,
    testing::Values(
        HealthCase{"AllWell", [](StatusSnapshot&) {}, "", "3 of 3 links up, no ticket yet"},
        HealthCase{"DeadPbxIsNoHealthProblem",
                   [](StatusSnapshot& s) {
                     // The state text stays "up" here, so the "2 of 3" shows that the summary
                     // counts the flag and not the text.
                     s.links[1].up = false;
                     s.links[1].downSince = kStart + 10;
                   },
                   "", "2 of 3 links up, no ticket yet"},
        HealthCase{"Stopping", [](StatusSnapshot& s) { s.running = false; },
                   "the service is not running", "3 of 3 links up, no ticket yet"},
        HealthCase{"DiskFull",
                   [](StatusSnapshot& s) {
                     // The links stay up while paused, so the two counts are independent. With
                     // several paused, the verdict gives their number but names the first one
                     // only.
                     for (LinkSnapshot& link : s.links) link.paused = PauseReason::kDiskFull;
                   },
                   "3 links paused, link 1 (pbx-1:1201) for disk full",
                   "3 of 3 links up, no ticket yet; 3 paused (disk full)"},
        HealthCase{"WriteFailureHolds",
                   [](StatusSnapshot& s) {
                     s.links[2].paused = PauseReason::kWriteFailure;
                     // Held bytes are stored per link and as a total, and nothing adds them up in
                     // a snapshot made by hand, so both are set to agree.
                     s.links[2].heldBytes = 40;
                     s.heldBytes = 40;
                   },
                   "1 link paused, link 3 (pbx-3:1201) for write failure; 40 bytes of tickets "
                   "held",
                   "3 of 3 links up, no ticket yet; 1 paused (write failure); 40 bytes held"},
        HealthCase{"OutOfDescriptors",
                   [](StatusSnapshot& s) {
                     // A link can be down and paused at once, and then it counts in both parts of
                     // the summary. The verdict names link 2 because it is the first one paused,
                     // not the first in the list.
                     s.links[1].up = false;
                     s.links[1].paused = PauseReason::kDescriptors;
                   },
                   "1 link paused, link 2 (pbx-2:1201) for descriptors",
                   "2 of 3 links up, no ticket yet; 1 paused (descriptors)"},
        HealthCase{
            "StuckFiles",
            [](StatusSnapshot& s) {
              // The age in the verdict is that of the older file: 600 - 300 = 300 seconds, or 5
              // min. The newer one has waited 100 seconds and adds to the count alone.
              s.unfinalised = {{"data/1_a.vrk", kStart + 300}, {"data/2_b.vrk", kStart + 500}};
            },
            "2 working files not finalised, the oldest for 5 min",
            "3 of 3 links up, no ticket yet; 2 files not finalised"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drennik
