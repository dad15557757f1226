#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_platform.h"
#include "reporting/log_file.h"
#include "service/tcp_client_svc.h"

namespace drennik {
namespace {

using fakes::FakePlatform;

struct ReportCase {
  const char* name;
  std::string strMsg;
  std::string strProcedure;
  std::string text;
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ErrorHandlerText : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorHandlerText, IsAlwaysTwoLinesOfTypeOneIdOneHundredNine) {
  const ReportCase& c = GetParam();
  FakePlatform fake;
  TCPClientSvc svc(fake.view());
  svc.ErrorHandler(c.strMsg, c.strProcedure);
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);
  EXPECT_EQ(fake.serviceControl.entries[0].type, 1);
  EXPECT_EQ(fake.serviceControl.entries[0].id, 109);
  EXPECT_EQ(fake.serviceControl.entries[0].text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorHandlerText,
    testing::Values(ReportCase{"both", "disk full", "CloseFiles",
                               "disk full\r\nProcedure: CloseFiles"},
                    ReportCase{"no_procedure", "disk full", "", "disk full\r\n"},
                    ReportCase{"no_message", "", "Load", "\r\nProcedure: Load"},
                    ReportCase{"message_with_crlf", "a\r\nb", "X", "a\r\nb\r\nProcedure: X"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogEvent, OneLineIsTheWholeTextAndLinesJoinWithCrLf) {
  FakePlatform fake;
  TCPClientSvc svc(fake.view());
  svc.LogEvent(0, 110, {"only"});
  svc.LogEvent(2, 108, {"one", "", "three"});
  ASSERT_EQ(fake.serviceControl.entries.size(), 2U);
  EXPECT_EQ(fake.serviceControl.entries[0].text, "only");
  EXPECT_EQ(fake.serviceControl.entries[1].text, "one\r\n\r\nthree");
  EXPECT_EQ(fake.serviceControl.entries[1].type, 2);
  EXPECT_EQ(fake.serviceControl.entries[1].id, 108);
}

TEST(LogEvent, EntryIsOneLogItemAndTraceLinesAreSeparateItems) {
  FakePlatform fake;
  TCPClientSvc svc(fake.view());
  svc.LogEvent(0, 110, {"first", "second"});
  svc.WriteTrace({"t1", "t2", "t3"});
  const std::string log = fake.logText();
  EXPECT_EQ(log,
            "2024-03-05 14:07:09  first\r\nsecond\n"
            "2024-03-05 14:07:09  t1\n2024-03-05 14:07:09  t2\n2024-03-05 14:07:09  t3\n");
  EXPECT_EQ(fake.serviceControl.entries.size(), 1U) << "traces never reach the event log";
}

TEST(LogEvent, EitherChannelFailingGoesUnnoticed) {
  FakePlatform fake;
  fake.serviceControl.eventLogFails = true;
  TCPClientSvc svc(fake.view());
  svc.LogEvent(0, 110, {"kept in the file"});
  EXPECT_NE(fake.logText().find("kept in the file"), std::string::npos);

  std::filesystem::remove(fake.folder.path() / "drennik.log");
  std::filesystem::create_directory(fake.folder.path() / "drennik.log");
  fake.serviceControl.eventLogFails = false;
  EXPECT_NO_THROW(svc.LogEvent(0, 110, {"event log only"}));
  EXPECT_EQ(fake.serviceControl.entries.size(), 1U);
  EXPECT_THROW(svc.WriteTrace({"trace"}), std::runtime_error);
}

TEST(LogFile, RotatesPastTheSizeLimitKeepingThreeGenerations) {
  fakes::TempFolder folder;
  fakes::FixedClock clock;
  const auto files = fakes::nativeFileSystem();
  LogFile log(clock, *files, '/');
  log.setFolder(folder.str());
  log.setFileName("drennik.log");
  log.setSizeLimitKiB(1);
  const std::string item(600, 'x');
  for (int write = 0; write < 12; ++write) log.write({item});
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "drennik.log.1"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "drennik.log.3"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "drennik.log.4"));
  EXPECT_LE(std::filesystem::file_size(folder.path() / "drennik.log"), 2048U);
}

TEST(LogFile, FollowsItsNameWhenTheFileIsMovedOrRemoved) {
  fakes::TempFolder folder;
  fakes::FixedClock clock;
  const auto files = fakes::nativeFileSystem();
  LogFile log(clock, *files, '/');
  log.setFolder(folder.str());
  log.setFileName("drennik.log");
  log.write({"one"});
  std::filesystem::rename(folder.path() / "drennik.log", folder.path() / "moved.log");
  log.write({"two"});
  std::filesystem::remove(folder.path() / "drennik.log");
  log.write({"three"});
  log.write({"four"});
  EXPECT_EQ(folder.read("moved.log"), "2024-03-05 14:07:09  one\n");
  EXPECT_EQ(folder.read("drennik.log"), "2024-03-05 14:07:09  three\n2024-03-05 14:07:09  four\n");

  log.reopen();  // appends to the same name, never empties it
  log.write({"five"});
  EXPECT_EQ(folder.read("drennik.log"),
            "2024-03-05 14:07:09  three\n2024-03-05 14:07:09  four\n2024-03-05 14:07:09  five\n");
}

TEST(LogFile, WriteIntoAMissingFolderThrowsNamingThePath) {
  fakes::FixedClock clock;
  const auto files = fakes::nativeFileSystem();
  LogFile log(clock, *files, '/');
  log.setFolder("/nonexistent-drennik-folder");
  log.setFileName("drennik.log");
  try {
    log.write({"x"});
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("/nonexistent-drennik-folder/drennik.log"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace drennik
