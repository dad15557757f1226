// What the running collector tells of itself: the --status table, the
// metrics, the service manager's status line, and the link fields of the
// entries, on the fake platform with one link up and one failing.

#include "reporting/status_report.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/started_service.h"

namespace drennik {
namespace {

using fakes::StartedService;

const std::string kTwoLinks =
    "[TCP Service]\nconnection_interval=30\nfile_interval=600\ntimeout_interval=600\n"
    "1=pbx-one:2000\n2=pbx-two\n";

// The fixed clock reads 2024-03-05 14:07:09 UTC (local time is UTC here).
constexpr std::int64_t kStart = 1709647629;

class LinkReports : public testing::Test {
 protected:
  LinkReports() {
    for (int tick = 0; tick < 30; ++tick) s.connectTimer().tick();  // both connecting
    s.fake.clock.unix = kStart + 40;
    s.link(1).currentState = SocketState::kConnected;
    s.svc->wsClient_Connect(1);
    s.fake.clock.unix = kStart + 50;
    s.link(1).pending = "ticket one";
    s.svc->DataArrival(1);
    s.link(1).pending = "ticket two";
    s.svc->DataArrival(1);
    s.fake.clock.unix = kStart + 45;
    s.link(2).currentState = SocketState::kError;
    s.svc->wsClient_Error(2, 10061, "Connection refused");
    s.fake.clock.unix = kStart + 53;
  }

  StartedService s{kTwoLinks};
};

TEST_F(LinkReports, StatusShowsEachLinkAndASummary) {
  const std::string text = s.svc->controlReply("status");
  EXPECT_EQ(text,
            "drennik 3.0.1, debug mode, running since 2024-03-05 14:07:09 in " +
                s.fake.folder.str() +
                "\n"
                "LINK  PBX           STATE       SINCE                LAST TICKET          "
                "   RECORDS         BYTES  FILE\n"
                "1     pbx-one:2000  up          2024-03-05 14:07:49  2024-03-05 14:07:59  "
                "         2            24  1_20240305140709.vrk\n"
                "2     pbx-two:1201  closed      2024-03-05 14:07:54  -                    "
                "         0             0  -  last error: Connection refused\n"
                "1 of 2 links up, last ticket 3 s ago; 2 records, 24 bytes since the start\n");
}

TEST_F(LinkReports, MetricsCarryTheSameCounters) {
  const std::string text = s.svc->controlReply("metrics");
  for (const char* sample : {
           "drennik_info{version=\"3.0.1\",mode=\"debug\"} 1\n",
           "drennik_start_time_seconds 1709647629\n",
           "drennik_links 2\n",
           "drennik_links_up 1\n",
           "drennik_link_up{link=\"1\",peer=\"pbx-one:2000\"} 1\n",
           "drennik_link_up{link=\"2\",peer=\"pbx-two:1201\"} 0\n",
           "drennik_link_state_since_seconds{link=\"1\",peer=\"pbx-one:2000\"} 1709647669\n",
           "drennik_link_records_total{link=\"1\",peer=\"pbx-one:2000\"} 2\n",
           "drennik_link_bytes_total{link=\"1\",peer=\"pbx-one:2000\"} 24\n",
           "drennik_link_last_ticket_timestamp_seconds{link=\"1\",peer=\"pbx-one:2000\"} "
           "1709647679\n",
           "drennik_link_last_ticket_timestamp_seconds{link=\"2\",peer=\"pbx-two:1201\"} 0\n",
           "drennik_link_errors_total{link=\"2\",peer=\"pbx-two:1201\"} 1\n",
           "drennik_link_file_open{link=\"1\",peer=\"pbx-one:2000\"} 1\n",
           "# TYPE drennik_link_records_total counter\n",
       }) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
  }
  // The exposition format wants each family's samples together, after its
  // HELP and TYPE lines.
  EXPECT_LT(text.find("drennik_link_up{link=\"2\""),
            text.find("# HELP drennik_link_state_since_seconds"));
}

TEST_F(LinkReports, TheFileTickReportsAliveWithTheSummary) {
  s.fileTimer().tick();
  s.fake.clock.unix = kStart + 60 * 5 + 50;
  s.fileTimer().tick();
  EXPECT_EQ(s.fake.serviceControl.alive,
            (std::vector<std::string>{"1 of 2 links up, last ticket 3 s ago",
                                      "1 of 2 links up, last ticket 5 min ago"}));
}

TEST_F(LinkReports, EntriesAboutALinkCarryItsIndexAndPeer) {
  std::vector<std::pair<std::string, std::int16_t>> byText;
  for (const auto& entry : s.entries()) {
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
  EXPECT_EQ(entries[entries.size() - 2].link, 1);  // "Connection established"
  EXPECT_EQ(entries.back().text, "from a tick\r\nProcedure: tmrFileTimer_Timer");
  EXPECT_EQ(entries.back().link, 0);
}

TEST(StatusReport, BeforeTheStartNoLinkIsShown) {
  fakes::FakePlatform fake;
  fake.process.arguments = "--debug";  // no INI file: the start fails
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  EXPECT_NE(svc.controlReply("status").find("0 of 0 links up, no ticket yet"), std::string::npos);
  EXPECT_NE(svc.controlReply("metrics").find("drennik_links 0\n"), std::string::npos);
}

TEST(StatusReport, LabelValuesAreEscaped) {
  StartedService s("[TCP Service]\n1=pbx\"one\\two\n");
  EXPECT_NE(s.svc->controlReply("metrics").find("{link=\"1\",peer=\"pbx\\\"one\\\\two:1201\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace drennik
