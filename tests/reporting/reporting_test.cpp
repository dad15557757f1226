/*
 * Checks how TCPClientSvc passes entries to the event log and drennik.log, and how LogFile writes
 * and rotates. The service tests run on a FakePlatform, which records event log entries and
 * desktop output and whose clock stands at one moment, so the stamps in the expected texts are
 * constant. LogEvent writes to both channels; WriteTrace writes to the file, and a run of failures
 * there gives a single error entry. The LogFile tests use real files in a temporary folder, where
 * setFolder and setFileName come before the first write.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_platform.h"
#include "fakes/faulty_system_calls.h"
#include "reporting/log_file.h"
#include "service/tcp_client_svc.h"
#include "support/native_file_system.h"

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

// The CR LF between message and procedure stays even if one of them is empty: without a procedure
// the text ends with it and has no "Procedure: " label, without a message it begins with it.
// Breaks inside a message pass unchanged.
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
  // Each item gets one stamp and one closing "\n". The CR LF that joins the lines of an entry
  // stays inside its item, so "second" has no stamp of its own, while the three traces have one
  // each.
  EXPECT_EQ(log,
            "2024-03-05 14:07:09  first\r\nsecond\n"
            "2024-03-05 14:07:09  t1\n2024-03-05 14:07:09  t2\n2024-03-05 14:07:09  t3\n");
  EXPECT_EQ(fake.serviceControl.entries.size(), 1U) << "traces never reach the event log";
}

// Makes drennik.log a folder: it cannot be written, even by root.
void breakLogFile(const FakePlatform& fake) {
  // The file has to go first, as a folder cannot be created under a name in use. Where the log is
  // open at this moment, this works only on platforms that let an open file be removed, hence the
  // kOpenFilesCanVanish checks in the callers.
  std::filesystem::remove(fake.folder.path() / "drennik.log");
  std::filesystem::create_directory(fake.folder.path() / "drennik.log");
}

void mendLogFile(const FakePlatform& fake) {
  std::filesystem::remove(fake.folder.path() / "drennik.log");
}

TEST(LogEvent, EitherChannelFailingGoesUnnoticedAndNeitherShowsTheEntryOnTheDesktop) {
  FakePlatform fake;
  fake.serviceControl.eventLogFails = true;
  TCPClientSvc svc(fake.view());
  svc.LogEvent(0, 110, {"kept in the file"});
  EXPECT_NE(fake.logText().find("kept in the file"), std::string::npos);

  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "the open log cannot be replaced here";
  breakLogFile(fake);
  fake.serviceControl.eventLogFails = false;
  EXPECT_NO_THROW(svc.LogEvent(0, 110, {"event log only"}));
  EXPECT_EQ(fake.serviceControl.entries.size(), 1U);
  EXPECT_TRUE(fake.desktop.unlogged.empty());

  // Both channels fail now, the one case here in which the entry reaches the desktop, as the same
  // text with its lines joined by CR LF.
  fake.serviceControl.eventLogFails = true;
  svc.LogEvent(1, 109, {"taken by neither", "Procedure: Load"});
  EXPECT_EQ(fake.desktop.unlogged, std::vector<std::string>{"taken by neither\r\nProcedure: Load"});
}

// A trace that could not be written used to abandon the handler's work.
TEST(WriteTrace, FailureIsReportedOnceUntilATraceIsWrittenAgain) {
  FakePlatform fake;
  TCPClientSvc svc(fake.view());
  breakLogFile(fake);
  EXPECT_NO_THROW(svc.WriteTrace({"lost 1"}));
  EXPECT_NO_THROW(svc.WriteTrace({"lost 2"}));
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);
  const auto& entry = fake.serviceControl.entries[0];
  EXPECT_EQ(entry.type, 1);
  EXPECT_EQ(entry.id, 109);
  // rfind with position 0 looks at the start of the text alone, so this tests for a prefix. The
  // cause that follows depends on the system and is not compared in full.
  EXPECT_EQ(entry.text.rfind("Debug traces cannot be written, and are dropped until they can: ", 0),
            0U)
      << entry.text;
  EXPECT_NE(entry.text.find("drennik.log"), std::string::npos);
  EXPECT_NE(entry.text.find("\r\nProcedure: WriteTrace"), std::string::npos);

  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "the open log cannot be replaced here";
  mendLogFile(fake);
  svc.WriteTrace({"written"});
  breakLogFile(fake);
  svc.WriteTrace({"lost 3"});
  EXPECT_EQ(fake.serviceControl.entries.size(), 2U) << "a new run of failures";
}

// drennik.log in a temporary folder, on the native file system.
class LogFileTest : public testing::Test {
 protected:
  LogFileTest() {
    log.setFolder(folder.str());
    log.setFileName("drennik.log");
  }
  // Members are initialised in the order of their declaration, and log is built from clock and
  // files, so it has to stay after them.
  support::TempFolder folder;
  fakes::FixedClock clock;
  std::unique_ptr<FileSystem> files = support::nativeFileSystem();
  LogFile log{clock, *files, '/'};
};

// Windows' line end closes every line, those inside an entry as well as
// the entry's last.
TEST_F(LogFileTest, EveryLineEndsWithThePlatformsLineEnd) {
  LogFile crlf{clock, *files, '/', "\r\n"};
  crlf.setFolder(folder.str());
  crlf.setFileName("crlf.log");
  crlf.write({"Error from pbx:1201\r\nProcedure: DataArrival", "next"});
  EXPECT_EQ(folder.read("crlf.log"),
            "2024-03-05 14:07:09  Error from pbx:1201\r\nProcedure: DataArrival\r\n"
            "2024-03-05 14:07:09  next\r\n");
}

// A second instance, refused, writes why into the log that the running one
// holds open.
TEST_F(LogFileTest, AnotherInstanceAppendsWhileTheFileIsOpen) {
  log.write({"running"});
  std::unique_ptr<FileSystem> otherFiles = support::nativeFileSystem();
  LogFile other{clock, *otherFiles, '/'};
  other.setFolder(folder.str());
  other.setFileName("drennik.log");
  other.write({"Service already running"});
  log.write({"still running"});
  EXPECT_EQ(folder.read("drennik.log"),
            "2024-03-05 14:07:09  running\n2024-03-05 14:07:09  Service already running\n"
            "2024-03-05 14:07:09  still running\n");
}

TEST_F(LogFileTest, RotatesPastTheSizeLimitKeepingThreeGenerations) {
  log.setSizeLimitKiB(1);
  // A line takes 622 bytes: 21 of stamp, 600 of text and the line end. Two would pass 1024, so
  // each write after the first rotates: 11 rotations in all, of which the three newest generations
  // remain.
  const std::string item(600, 'x');
  for (int write = 0; write < 12; ++write) log.write({item});
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "drennik.log.1"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "drennik.log.3"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "drennik.log.4"));
  EXPECT_LE(std::filesystem::file_size(folder.path() / "drennik.log"), 2048U);
}

TEST_F(LogFileTest, AFullGenerationEndsWithinOneEntryOfTheLimitAndNeverAbove) {
  log.setSizeLimitKiB(1);
  const std::string item(278, 'x');  // 300 bytes a line with its stamp
  // Three lines make 900 bytes, and a fourth would make 1200, past 1024. Seven writes thus leave
  // 900 in .2, 900 in .1 and 300 in the current file.
  for (int write = 0; write < 7; ++write) log.write({item});
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "drennik.log.1"), 900U);
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "drennik.log.2"), 900U);
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "drennik.log"), 300U);
  log.write({std::string(2000, 'y')});  // larger than the limit: a file of its own
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "drennik.log.1"), 300U);
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "drennik.log"), 2022U);
}

TEST_F(LogFileTest, ASymbolicLinkStaysAndTheFileItLeadsToIsRotated) {
  if (!support::kFollowsSymbolicLinks) GTEST_SKIP() << "no symbolic links here";
  std::filesystem::create_directory(folder.path() / "logs");
  std::filesystem::create_symlink("logs/current.log", folder.path() / "drennik.log");
  log.setSizeLimitKiB(1);
  const std::string item(278, 'x');
  // The fourth line causes the rotation. The generation must appear beside the link's target, in
  // logs, and not beside the link.
  for (int write = 0; write < 4; ++write) log.write({item});
  log.write({"after the rotation"});
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "drennik.log"));
  EXPECT_EQ(std::filesystem::read_symlink(folder.path() / "drennik.log"), "logs/current.log");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "drennik.log.1"));
  EXPECT_EQ(std::filesystem::file_size(folder.path() / "logs/current.log.1"), 900U);
  EXPECT_EQ(folder.read("logs/current.log"), std::string("2024-03-05 14:07:09  ") + item +
                                                 "\n2024-03-05 14:07:09  after the rotation\n");
}

TEST_F(LogFileTest, FollowsItsNameWhenTheFileIsMovedOrRemoved) {
  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "open files stay where they are here";
  log.write({"one"});
  // The log has the file open by now, and on such platforms the handle follows the renamed file;
  // the next write must notice that the name is gone and open it afresh.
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

TEST_F(LogFileTest, WriteIntoAMissingFolderThrowsNamingThePath) {
  log.setFolder("/nonexistent-drennik-folder");
  try {
    log.write({"x"});
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("/nonexistent-drennik-folder/drennik.log"),
              std::string::npos);
  }
}

// The service's own limit: the log rotates before an entry would carry it
// past 10240 KiB.
TEST(ServiceLog, RotatesBeforeAnEntryWouldCarryItPastTenMebibytes) {
  constexpr std::size_t kLimit = std::size_t{10240} * 1024;
  const std::string entry = "2024-03-05 14:07:09  next\n";
  FakePlatform fake;
  // The file is filled to two entries short of the limit before the service starts, so the size
  // found on disk has to count. Each entry is 26 bytes: two bring it to exactly 10485760, which is
  // still allowed, and the third would pass it.
  fake.folder.write("drennik.log", std::string(kLimit - 2 * entry.size(), 'x'));
  TCPClientSvc svc(fake.view());
  svc.WriteTrace({"next"});
  svc.WriteTrace({"next"});
  EXPECT_FALSE(std::filesystem::exists(fake.folder.path() / "drennik.log.1"));
  EXPECT_EQ(std::filesystem::file_size(fake.folder.path() / "drennik.log"), kLimit);
  svc.WriteTrace({"next"});
  EXPECT_EQ(std::filesystem::file_size(fake.folder.path() / "drennik.log.1"), kLimit);
  EXPECT_EQ(fake.logText(), entry);
}

// A rotation that fails keeps the entries in the full file, and is tried
// again once the file has grown by the limit, not at every entry.
TEST(LogRotation, AFailedRotationKeepsTheEntriesAndWaitsForTheLimitAgain) {
  FakePlatform fake;
  fakes::FaultySystemCalls calls;
  fakes::useSystemCalls(fake, calls);
  LogFile log{fake.clock, *fake.files, '/'};
  log.setFolder(fake.folder.str());
  log.setFileName("drennik.log");
  log.setSizeLimitKiB(1);
  calls.inject({.call = "rename",
                .path = "drennik.log",
                .error = EACCES,
                .times = fakes::FaultySystemCalls::kAlways});
  const std::string item(278, 'x');  // 300 bytes a line with its stamp
  const auto rotations = [&] {
    // The journal holds the tries, failed or not, so this counts attempts and not finished
    // rotations.
    const auto lines = calls.journalOf("rename drennik.log drennik.log.1");
    return lines.size();
  };
  // Writes one to three give 900 bytes. The fourth would pass 1024, the rename fails, and the line
  // is appended all the same: 1200.
  for (int write = 0; write < 4; ++write) log.write({item});
  EXPECT_EQ(rotations(), 1U);
  // These bring the file to 1800, which is 900 more than at the failed try and so within another
  // 1024.
  for (int write = 0; write < 2; ++write) log.write({item});
  EXPECT_EQ(rotations(), 1U) << "no try before the file has grown by the limit";
  EXPECT_EQ(std::filesystem::file_size(fake.folder.path() / "drennik.log"), 1800U);

  calls.clearFaults();
  // This line would bring the file to 2100, 1200 past the size at the failed try, so the rename is
  // tried again and now succeeds; the 1800 bytes move to .1 and the line starts a new file.
  log.write({item});
  EXPECT_EQ(rotations(), 2U);
  EXPECT_EQ(std::filesystem::file_size(fake.folder.path() / "drennik.log.1"), 1800U);
  EXPECT_EQ(std::filesystem::file_size(fake.folder.path() / "drennik.log"), 300U);
}

}  // namespace
}  // namespace drennik
