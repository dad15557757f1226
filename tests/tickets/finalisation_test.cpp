// The rotation's finalisation pass: its order on disk, and the event thread
// that never waits for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"
#include "tickets/data_folder_fixture.h"

namespace drennik {
namespace {

class Finalisation : public fakes::DataFolderFixture {
 protected:
  void start() {
    load(
        "[TCP Service]\nconnection_interval=600\nfile_interval=600\ntimeout_interval=600\n"
        "1=pbx-1\n2=pbx-2\n");
    ASSERT_TRUE(svc_->loaded()) << fake_.logText();
    for (const std::int16_t link : {1, 2}) {
      fake_.sockets.at(link).currentState = SocketState::kConnected;
    }
  }
  void chunk(std::int16_t link, const std::string& bytes) {
    fake_.sockets.at(link).pending = bytes;
    svc_->DataArrival(link);
  }
  // The position of `line` in the journal of the calls.
  std::ptrdiff_t at(const std::string& line) const {
    const auto& journal = calls_.journal;
    const auto found = std::find(journal.begin(), journal.end(), line);
    EXPECT_NE(found, journal.end()) << line;
    return found - journal.begin();
  }
};

// Every file's data are on disk before it takes its final name, and the
// final names before the pass is over: files the links wrote (synced at
// their close) and a leftover of an earlier run (synced for the pass).
TEST_F(Finalisation, EachFileIsSyncedBeforeItsRenameAndTheFolderAfterTheLast) {
  start();
  chunk(1, "T1");
  chunk(2, "T2");
  put("2_20240101000000.vrk", "left\r\n");
  calls_.journal.clear();
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"1_20240305140709.dat", "2_20240101000000.dat",
                                                   "2_20240305140709.dat"}));
  std::ptrdiff_t lastRename = 0;
  for (const char* name : {"1_20240305140709", "2_20240305140709", "2_20240101000000"}) {
    const std::string path = std::string("data/") + name;
    const std::ptrdiff_t rename = at("renameNoReplace " + path + ".vrk " + path + ".dat");
    EXPECT_LT(at("fsync " + path + ".vrk"), rename) << name;
    lastRename = std::max(lastRename, rename);
  }
#ifndef _WIN32
  // On Windows each rename is written through on its own.
  EXPECT_LT(lastRename, at("fsync data/"));
#endif
  EXPECT_FALSE(svc_->finalising());
}

// A disk that takes its time with the syncs holds up no link: the rotation
// returns at once, tickets go on into new files meanwhile, and a rotation
// during the pass leaves its files to the next one.
TEST_F(Finalisation, SlowSyncsHoldUpNoLinkAndLaterRotationsWaitTheirTurn) {
  start();
  fake_.fileSyncs.deferred = true;
  chunk(1, "T1");
  chunk(2, "T2");
  svc_->CloseFiles();
  EXPECT_TRUE(svc_->finalising());
  fake_.clock.now.second = 10;
  chunk(1, "T3");
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"1_20240305140709.vrk", "1_20240305140710.vrk",
                                                   "2_20240305140709.vrk"}));
  svc_->CloseFiles();  // while the first pass waits for its closes

  EXPECT_EQ(dataFiles().back(), "2_20240305140709.vrk");

  fake_.fileSyncs.finish();
  EXPECT_FALSE(svc_->finalising());
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"1_20240305140709.dat", "1_20240305140710.dat",
                                                   "2_20240305140709.dat"}));
  EXPECT_EQ(read("1_20240305140710.dat"), "T3\r\n");
  EXPECT_EQ(read("1_20240305140709.dat"), "T1\r\n");
}

// A file that lost its name before the rotation is found out with its
// close, off the event thread; its link let go of it at once. The file
// under its name now is another one, which the pass syncs before its rename.
TEST_F(Finalisation, AFileThatLostItsNameIsFoundWithItsCloseAndTheOneUnderItsNameIsSynced) {
  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "the open file keeps its name here";
  start();
  fake_.fileSyncs.deferred = true;
  chunk(1, "T1");
  chunk(2, "T2");
  put("other", "not ours\r\n");
  std::filesystem::rename(data() / "other", data() / "1_20240305140709.vrk");
  calls_.journal.clear();
  svc_->CloseFiles();
  EXPECT_FALSE(fileOpen(1));
  EXPECT_EQ(fake_.logText().find("no longer under their names"), std::string::npos);

  fake_.fileSyncs.finish();
  const std::string log = fake_.logText();
  EXPECT_NE(log.find("no longer under their names"), std::string::npos) << log;
  EXPECT_NE(log.find("1_20240305140709.vrk (link 1)"), std::string::npos) << log;
  EXPECT_EQ(log.find("(link 2)"), std::string::npos) << log;
  EXPECT_EQ(read("1_20240305140709.dat"), "not ours\r\n");
  EXPECT_EQ(read("2_20240305140709.dat"), "T2\r\n");
  // The lost file's own sync at its close, and the sync of the one found.
  const std::string sync = "fsync data/1_20240305140709.vrk";
  EXPECT_EQ(std::count(calls_.journal.begin(), calls_.journal.end(), sync), 2);
  EXPECT_LT(std::find(calls_.journal.rbegin(), calls_.journal.rend(), sync).base() -
                calls_.journal.begin(),
            at("renameNoReplace data/1_20240305140709.vrk data/1_20240305140709.dat"));
}

// The folder is listed off the event thread. A rotation that comes while
// the listing is out leaves its file to the next pass, though the listing
// may name it; a stop meanwhile waits for the listing and finalises all.
TEST_F(Finalisation, ARotationOrAStopWhileTheFolderIsListedWaitsForTheListing) {
  start();
  fake_.fileSyncs.deferred = true;
  chunk(1, "T1");
  svc_->CloseFiles();
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // the closes
  EXPECT_EQ(fake_.fileSyncs.journal.back(), "list " + svc_->dataFolder());
  EXPECT_TRUE(svc_->finalising());

  fake_.clock.now.second = 10;
  chunk(1, "T3");
  svc_->CloseFiles();  // the next tick's rotation, the listing still out
  calls_.journal.clear();
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // the listing, which finds both files
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // the syncs: none needed
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"1_20240305140709.dat", "1_20240305140710.vrk"}));
  for (const auto& call : calls_.journal) {
    EXPECT_EQ(call.find("1_20240305140710"), std::string::npos) << call << ": not before its close";
  }
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // the folder's sync; the next pass begins
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // its closes
  ASSERT_EQ(fake_.fileSyncs.journal.back(), "list " + svc_->dataFolder());
  fake_.clock.now.second = 20;
  chunk(1, "T4");
  svc_->Unload();  // the stop, with the second pass's listing out
  EXPECT_FALSE(svc_->finalising());
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"1_20240305140709.dat", "1_20240305140710.dat",
                                                   "1_20240305140720.dat"}));
  EXPECT_EQ(read("1_20240305140710.dat"), "T3\r\n");
  EXPECT_EQ(read("1_20240305140720.dat"), "T4\r\n");
}

// Thousands of files are handled a slice at a time, with the links' events
// between the slices; the shutdown runs a pass under way to its end.
TEST_F(Finalisation, ManyFilesAreFinalisedInSlicesBetweenEvents) {
  start();
  const std::size_t files = 2 * kFilesPerSlice + 10;
  for (std::size_t file = 0; file < files; ++file) {
    put("2_2023" + std::to_string(10000000 + file) + ".vrk", "left\r\n");
  }
  svc_->CloseFiles();
  EXPECT_TRUE(svc_->finalising());
  EXPECT_EQ(fake_.loop.posted.size(), 1U);
  EXPECT_GT(fake_.loop.runPosted(), 2);
  EXPECT_FALSE(svc_->finalising());
  const auto names = dataFiles();
  EXPECT_EQ(names.size(), files);
  EXPECT_TRUE(std::all_of(names.begin(), names.end(),
                          [](const std::string& name) { return name.ends_with(".dat"); }));

  for (std::size_t file = 0; file < files; ++file) {
    put("2_2022" + std::to_string(10000000 + file) + ".vrk", "left\r\n");
  }
  svc_->CloseFiles();
  EXPECT_TRUE(svc_->finalising());
  svc_->Unload();
  EXPECT_FALSE(svc_->finalising());
  EXPECT_EQ(dataFiles().size(), 2 * files);
}

}  // namespace
}  // namespace drennik
