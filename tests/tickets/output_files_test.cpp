/*
 * Runs the service over a fake platform and a real folder and checks the life of a ticket file:
 * opened under a working name with the extension vrk, filled record by record, then renamed by
 * CloseFiles or Unload to its final name, or deleted if empty. A working name is the link number
 * and the second on the fake clock, which stands at 2024-03-05 14:07:09 until a test moves it, so
 * reopening a link in the same second gives the same name. Finalisation goes by what lies in the
 * folder, so leftovers put there by hand are taken too. EarlyEndTest checks that a start given up
 * early leaves them alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"
#include "tickets/data_folder_fixture.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;
using fakes::FakePlatform;

// No extension is set, so final names end in the default .dat. The expected folder lists are in
// byte order: 12_ comes before 1_, because the digit 2 sorts below the underscore, and both come
// before 3_.
constexpr const char* kThreeLinks = "[TCP Service]\n1=127.0.0.1\n3=127.0.0.3\n12=127.0.0.12\n";

class OutputFilesTest : public fakes::DataFolderFixture {
 protected:
  // Returns void because the ASSERT macros return from the function they stand in. The check for
  // no failures gives later comparisons of failures() a clean base: what they find was caused by
  // the test's own steps.
  void start(const std::string& ini = kThreeLinks) {
    load(ini);
    ASSERT_TRUE(svc_->loaded()) << fake_.logText();
    ASSERT_EQ(failures(), std::vector<std::string>{});
  }
};

TEST_F(OutputFilesTest, TicketsGoToTheWorkingFileAsRecordsAndAreFinalisedAtRotation) {
  start();
  svc_->CreateOutputFile(3);
  ASSERT_TRUE(fileOpen(3));
  // The CR LF inside the ticket is kept as it is, and one more is added at the end: 4 bytes and 2
  // make the 6 in the journal. The ticket C gives 1 and 2, so 3.
  svc_->appendTicket(3, "A\r\nB");
  svc_->appendTicket(3, "C");
  EXPECT_EQ(calls_.journalOf("write data/3_"),
            (std::vector<std::string>{"write data/3_20240305140709.vrk 6",
                                      "write data/3_20240305140709.vrk 3"}));  // one write each
  EXPECT_EQ(read("3_20240305140709.vrk"), "A\r\nB\r\nC\r\n");

  // One second later, so that link 12 gets a time of its own in its name, 140710, and the rotation
  // is seen to keep the time each file was opened with.
  fake_.clock.now.second = 10;
  svc_->CreateOutputFile(12);
  svc_->appendTicket(12, "D");

  // The fake runs the syncs and the listing at once unless told to defer them, so the whole pass
  // is over when this returns and the folder can be checked straight away.
  svc_->CloseFiles();
  EXPECT_FALSE(fileOpen(3));
  EXPECT_FALSE(fileOpen(12));
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"12_20240305140710.dat", "3_20240305140709.dat"}));
  EXPECT_EQ(read("3_20240305140709.dat"), "A\r\nB\r\nC\r\n");
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

TEST_F(OutputFilesTest, FinalExtensionIsUsedVerbatim) {
  // The final name is the working name without .vrk, followed by the setting as written. The dot
  // belongs to the setting: csv gives 3_20240305140709csv, and only .csv would give a dotted name.
  start("[TCP Service]\nextension=csv\n3=127.0.0.3\n");
  svc_->CreateOutputFile(3);
  svc_->appendTicket(3, "A");
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"3_20240305140709csv"});
}

TEST_F(OutputFilesTest, EmptyFilteredTicketOpensTheFileWritesNothingAndTheFileIsDeleted) {
  start();
  svc_->CreateOutputFile(3);
  // An empty ticket gets no CR LF either, since that would be an empty record in the final file.
  // The file stays at 0 bytes, and the rotation deletes such a file instead of handing it over.
  svc_->appendTicket(3, "");
  EXPECT_TRUE(fileOpen(3));
  EXPECT_TRUE(calls_.journalOf("write data/3_").empty());
  EXPECT_EQ(fs::file_size(data() / "3_20240305140709.vrk"), 0U);
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{});
}

TEST_F(OutputFilesTest, RotationWithNoOpenFileFinalisesLeftovers) {
  start();
  // Links 5 and 6 are not in the ini file: the pass takes working files by their names in the
  // folder, not by the configured links. One has content and is renamed, the other is empty and is
  // deleted.
  put("5_20240101000000.vrk", "left\r\n");
  put("6_20240101000000.vrk", "");
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"5_20240101000000.dat"});
  EXPECT_EQ(read("5_20240101000000.dat"), "left\r\n");
}

TEST_F(OutputFilesTest, SameSecondReopenWaitsUnderItsWorkingNameUntilTheFinalNameIsFree) {
  start();
  svc_->CreateOutputFile(3);
  svc_->appendTicket(3, "one");
  svc_->CloseFiles();
  svc_->CreateOutputFile(3);  // same second: same working name
  svc_->appendTicket(3, "two");
  svc_->CloseFiles();
  // Another pass changes nothing while the .dat is still there. The rename must not replace it, or
  // the record "one" would be lost before it was collected.
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"3_20240305140709.dat", "3_20240305140709.vrk"}));
  EXPECT_EQ(read("3_20240305140709.dat"), "one\r\n");
  EXPECT_EQ(read("3_20240305140709.vrk"), "two\r\n");

  fs::remove(data() / "3_20240305140709.dat");  // the billing program took it
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"3_20240305140709.dat"});
  EXPECT_EQ(read("3_20240305140709.dat"), "two\r\n");
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

// The name repeats when the clock is set back or an hour repeats; emptying
// the file there would destroy the tickets already in it.
TEST_F(OutputFilesTest, ReopeningAnExistingWorkingNameKeepsItsTickets) {
  start();
  put("3_20240305140709.vrk", "old\r\n");
  svc_->CreateOutputFile(3);
  svc_->appendTicket(3, "new");
  EXPECT_EQ(read("3_20240305140709.vrk"), "old\r\nnew\r\n");
}

TEST_F(OutputFilesTest, OnlyFilesWithTheExtensionVrkInAnyCaseAreFinalised) {
  start();
  // The comparison ignores case, so .VRK is renamed and the empty .Vrk deleted. The rest must
  // survive: a.vrk.tmp has the extension tmp, the name vrk has no extension at all, empty.dat is a
  // final file although empty, and sub.vrk is a folder.
  put("4_20240305140709.VRK", "upper\r\n");
  put("5_20240305140709.Vrk", "");
  put("a.vrk.tmp", "x");
  put("vrk", "x");
  put("3_20240305140709.dat", "billing");
  put("empty.dat", "");
  fs::create_directory(data() / "sub.vrk");
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"3_20240305140709.dat", "4_20240305140709.dat",
                                                   "a.vrk.tmp", "empty.dat", "sub.vrk", "vrk"}));
  EXPECT_EQ(read("4_20240305140709.dat"), "upper\r\n");
  EXPECT_EQ(read("3_20240305140709.dat"), "billing");
}

TEST_F(OutputFilesTest, ReadOnlyEmptyWorkingFileIsDeleted) {
  start();
  put("3_20240305140709.vrk", "");
  // On POSIX systems the folder's permissions decide whether a file can be deleted; on Windows a
  // read-only file refuses a plain delete. The pass has to get rid of the empty file on both.
  fs::permissions(data() / "3_20240305140709.vrk", fs::perms::owner_read);
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{});
}

TEST_F(OutputFilesTest, CreateOutputFileCreatesAVanishedDataFolderAgain) {
  start();
  fs::remove_all(data());
  svc_->CreateOutputFile(3);
  EXPECT_TRUE(fileOpen(3));
  EXPECT_EQ(failures(), std::vector<std::string>{});
  EXPECT_EQ(fake_.serviceControl.entries.back().text,
            "The data folder " + dataFile("") + " was missing and has been created again.");
  // The first watch was set at the start on the folder that is now gone; it says nothing of a new
  // folder with the same path, hence the second.
  EXPECT_EQ(fake_.folderWatch.watches, 2) << "the new folder is watched";
  svc_->appendTicket(3, "kept");
  EXPECT_EQ(read("3_20240305140709.vrk"), "kept\r\n");
}

TEST_F(OutputFilesTest, AFolderThatCannotBeCreatedFailsTheCreationWithItsCause) {
  start();
  fs::remove_all(data());
  // With a plain file in the folder's place the creation fails with EEXIST. The service must leave
  // that file alone and report the failure, with its cause and the procedure, and link 3 stays
  // without an open file.
  fake_.folder.write("data", "a plain file where the folder was");
  svc_->CreateOutputFile(3);
  EXPECT_EQ(failures(), std::vector<std::string>{"cannot create folder " + dataFile("") + ": " +
                                                 fakes::errorDescription(EEXIST) +
                                                 "\r\nProcedure: CreateOutputFile"});
  EXPECT_FALSE(fileOpen(3));
}

// The files are closed side by side, so a failed close cannot stop the
// others: it is reported, and only its own file, whose data may not be on
// disk, waits for the next pass (which syncs it before the rename).
TEST_F(OutputFilesTest, AFailedCloseIsReportedAndOnlyItsFileWaitsForTheNextPass) {
  start();
  for (const std::int16_t link : {1, 3, 12}) {
    svc_->CreateOutputFile(link);
    svc_->appendTicket(link, "T" + std::to_string(link));
  }
  // The fault serves one call. The fsync at the close of link 3's file fails, and the one in the
  // next pass succeeds, which is why that pass can rename the file.
  calls_.inject({"fsync", "data/3_20240305140709.vrk", EIO});
  svc_->CloseFiles();
  EXPECT_EQ(failures(),
            std::vector<std::string>{"cannot sync " + dataFile("3_20240305140709.vrk") + ": " +
                                     fakes::errorDescription(EIO) + "\r\nProcedure: CloseFiles"});
  for (const std::int16_t link : {1, 3, 12}) EXPECT_FALSE(fileOpen(link)) << link;
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"12_20240305140709.dat", "1_20240305140709.dat",
                                                   "3_20240305140709.vrk"}));

  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"12_20240305140709.dat", "1_20240305140709.dat",
                                                   "3_20240305140709.dat"}));
  EXPECT_EQ(read("3_20240305140709.dat"), "T3\r\n");
}

// With thousands of links the rotation lets go of the files in slices
// between the links' events: a link not yet come to writes on in its file,
// and the pass begins once every link has let go. The stop ends a rotation
// still letting go, and its own rotation takes the files opened since.
class SlicedRotation : public OutputFilesTest, public testing::WithParamInterface<bool> {};

TEST_P(SlicedRotation, LetsGoOfTheFilesBetweenEventsAndFinalisesThemAllAtTheEnd) {
  const bool stopMeanwhile = GetParam();
  start();
  for (const std::int16_t link : {1, 3, 12}) {
    svc_->CreateOutputFile(link);
    svc_->appendTicket(link, "T" + std::to_string(link));
  }
  // Time now moves on while the links let go, so the slice runs out after links 1 and 3 and the
  // rest is posted to the loop. Nothing has its final name yet, because renaming waits for link
  // 12.
  fake_.clock.steadyStep = 1;  // each link takes a millisecond
  svc_->CloseFiles();
  EXPECT_FALSE(fileOpen(1));
  EXPECT_FALSE(fileOpen(3));
  EXPECT_TRUE(fileOpen(12)) << "left to the next slice";
  svc_->appendTicket(12, "late");
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"12_20240305140709.vrk", "1_20240305140709.vrk",
                                                   "3_20240305140709.vrk"}));

  // With the clock standing still again the remaining link fits into the next slice. At second 30
  // link 1 opens a new file, 1_20240305140730, apart from the one it has let go of.
  fake_.clock.steadyStep = 0;
  fake_.clock.now.second = 30;
  svc_->appendTicket(1, "next");
  if (stopMeanwhile) {
    svc_->Unload();
  } else {
    fake_.loop.runPosted();
  }
  // Run in both cases: after a stop, anything still posted by the interrupted rotation is run too,
  // and the checks below must hold after it.
  fake_.loop.runPosted();
  EXPECT_EQ(read("12_20240305140709.dat"), "T12\r\nlate\r\n");
  std::vector<std::string> expected{"12_20240305140709.dat", "1_20240305140709.dat",
                                    "1_20240305140730.vrk", "3_20240305140709.dat"};
  // The running service still has link 1's newer file open, so it keeps its working name; the stop
  // closes and finalises that one as well.
  if (stopMeanwhile) expected[2] = "1_20240305140730.dat";
  EXPECT_EQ(dataFiles(), expected);
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rotations, SlicedRotation, testing::Bool(),
                         [](const auto& info) { return info.param ? "StopMeanwhile" : "Running"; });

// Without an open file an empty ticket returns before one is created, so no empty file appears.
// Link 13 is not configured, and a ticket for it throws instead of opening a file.
TEST_F(OutputFilesTest, AppendOpensAFileWhenNoneIsOpenAndAnEmptyOneDoesNothing) {
  start();
  EXPECT_NO_THROW(svc_->appendTicket(3, ""));
  EXPECT_FALSE(fileOpen(3));
  svc_->appendTicket(3, "x");
  EXPECT_TRUE(fileOpen(3));
  EXPECT_EQ(read("3_20240305140709.vrk"), "x\r\n");
  EXPECT_THROW(svc_->appendTicket(13, "x"), std::out_of_range);
}

TEST_F(OutputFilesTest, StartSequenceFinalisesLeftovers) {
  fs::create_directory(data());
  put("3_20230101000000.vrk", "from the last run\r\n");
  put("4_20230101000000.vrk", "");
  start();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"3_20230101000000.dat"});
}

TEST_F(OutputFilesTest, ShutdownClosesAndFinalisesOpenFiles) {
  start();
  svc_->CreateOutputFile(3);
  svc_->appendTicket(3, "last");
  svc_->Unload();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"3_20240305140709.dat"});
}

// An end before the extension is read must leave the working files alone:
// finalised then, they would lose their extension.
struct EarlyEnd {
  const char* name;
  const char* arguments;
  bool anotherInstance;
  // False leaves the start without an ini file, so that it ends before any setting is read.
  bool writeIni;
};

class EarlyEndTest : public testing::TestWithParam<EarlyEnd> {};

TEST_P(EarlyEndTest, LeavesTheWorkingFilesForTheNextStart) {
  const EarlyEnd& end = GetParam();
  FakePlatform fake;
  fake.process.arguments = end.arguments;
  fake.process.anotherInstance = end.anotherInstance;
  if (end.writeIni) fake.writeIni(kThreeLinks);
  fs::create_directory(fake.folder.path() / "data");
  // One file with content and one empty, because finalising treats them differently: a wrongly run
  // pass would rename the first and delete the second, and either is noticed below.
  fake.folder.write("data/3_20230101000000.vrk", "waiting\r\n");
  fake.folder.write("data/4_20230101000000.vrk", "");
  {
    // The inner block destroys the service before the folder is checked, so whatever its
    // destructor does to the files is covered too.
    TCPClientSvc svc(fake.view());
    svc.Form_Load();
    ASSERT_FALSE(svc.loaded());
  }
  EXPECT_EQ(fake.folder.read("data/3_20230101000000.vrk"), "waiting\r\n");
  EXPECT_TRUE(fs::exists(fake.folder.path() / "data/4_20230101000000.vrk"));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fake.folder.path() / "data"), fs::directory_iterator()),
      2);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EarlyEnd; without it a failure would print the raw bytes of the struct.
void PrintTo(const EarlyEnd& end, std::ostream* out) { *out << end.name; }

INSTANTIATE_TEST_SUITE_P(Ends, EarlyEndTest,
                         testing::Values(EarlyEnd{"OneShotInstall", "--silentinstall", false, true},
                                         EarlyEnd{"OneShotRemove", "--remove", false, true},
                                         EarlyEnd{"InvalidArgument", "--bogus", false, true},
                                         EarlyEnd{"AnotherInstance", "--debug", true, true},
                                         EarlyEnd{"FailedDispatching", "", false, true},
                                         EarlyEnd{"IniFileMissing", "--debug", false, false}),
                         [](const testing::TestParamInfo<EarlyEnd>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace drennik
