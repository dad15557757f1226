// The reports of a data folder that fails the finalisation or the rotation:
// each is made once for a run of failures, and again after a success.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fakes/fake_platform.h"
#include "fakes/faulty_system_calls.h"
#include "service/tcp_client_svc.h"
#include "tickets/data_folder_fixture.h"

namespace drennik {
namespace {

using Fault = fakes::FaultySystemCalls::Fault;

class FolderFaults : public fakes::DataFolderFixture {
 protected:
  void start() {
    load(
        "[TCP Service]\nconnection_interval=600\nfile_interval=600\ntimeout_interval=600\n"
        "disk_reserve_mb=0\n1=pbx-1\n");
    ASSERT_TRUE(svc_->loaded()) << fake_.logText();
    fake_.sockets.at(1).currentState = SocketState::kConnected;
  }
  // The event-log entries so far whose text holds `part`.
  long reports(const std::string& part) const {
    const auto& entries = fake_.serviceControl.entries;
    return std::count_if(entries.begin(), entries.end(), [&](const fakes::EventLogEntry& entry) {
      return entry.text.find(part) != std::string::npos;
    });
  }
};

TEST_F(FolderFaults, AFolderThatCannotBeListedIsReportedOnceAndItsFilesWaitForTheNextPass) {
  start();
  put("1_20240101000000.vrk", "left\r\n");
  calls_.inject({.call = "opendir", .path = "data", .error = EACCES, .times = 2});
  svc_->CloseFiles();
  svc_->CloseFiles();
  EXPECT_EQ(reports("Cannot finalise the working files in " + dataFile("")), 1);
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.vrk"});
  EXPECT_FALSE(svc_->finalising());

  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.dat"});
  calls_.inject({.call = "opendir", .path = "data", .error = EACCES});
  svc_->CloseFiles();
  EXPECT_EQ(reports("Cannot finalise the working files in"), 2) << "a new run of failures";
}

// The listing runs off the event thread: its failure comes back with it,
// and is reported and ends the pass as one on the event thread did.
TEST_F(FolderFaults, AListingThatFailsOffTheEventThreadIsReportedWhenItComesBack) {
  start();
  put("1_20240101000000.vrk", "left\r\n");
  fake_.fileSyncs.deferred = true;
  calls_.inject({.call = "opendir", .path = "data", .error = EACCES});
  svc_->CloseFiles();
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // the closes
  EXPECT_EQ(reports("Cannot finalise the working files in"), 0) << "not listed yet";
  ASSERT_TRUE(fake_.fileSyncs.runOne());  // the listing
  EXPECT_EQ(reports("Cannot finalise the working files in " + dataFile("")), 1);
  EXPECT_FALSE(svc_->finalising());
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.vrk"});

  svc_->CloseFiles();
  fake_.fileSyncs.finish();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.dat"});
}

// A listing that fails part-way finalises nothing: it says nothing of the
// files it did not reach.
TEST_F(FolderFaults, AListingThatFailsPartWayIsAFolderThatCannotBeListed) {
  start();
  put("1_20240101000000.vrk", "left\r\n");
  calls_.inject({.call = "readdir", .path = "data", .error = EIO});
  svc_->CloseFiles();
  EXPECT_EQ(reports("Cannot finalise the working files in"), 1);
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.vrk"});
}

TEST_F(FolderFaults, AFailedFolderSyncIsReportedOnceForARunOfFailures) {
#ifdef _WIN32
  GTEST_SKIP() << "each rename is written through on its own here";
#endif
  start();
  // An empty leftover is deleted: the folder's sync is the pass's one sync.
  put("1_20240101000000.vrk", "");
  calls_.inject(
      {.call = "fsync", .path = "data", .error = EIO, .times = fakes::FaultySystemCalls::kAlways});
  svc_->CloseFiles();
  put("1_20240102000000.vrk", "");
  svc_->CloseFiles();
  EXPECT_EQ(reports("may be lost at a power cut"), 1);
  EXPECT_TRUE(dataFiles().empty());

  calls_.clearFaults();
  put("1_20240103000000.vrk", "");
  svc_->CloseFiles();
  calls_.inject({.call = "fsync", .path = "data", .error = EIO});
  put("1_20240104000000.vrk", "");
  svc_->CloseFiles();
  EXPECT_EQ(reports("may be lost at a power cut"), 2) << "a new run of failures";
}

// Tickets wait in memory, their links paused, while the folder cannot be
// made; once it can, they are written to it.
TEST_F(FolderFaults, ADataFolderThatCannotBeCreatedAgainIsReportedOnceAndTicketsWaitForIt) {
  start();
  std::filesystem::remove_all(data());
  calls_.inject({.call = "mkdir",
                 .path = "data",
                 .error = EACCES,
                 .times = fakes::FaultySystemCalls::kAlways});
  svc_->CloseFiles();
  fake_.sockets.at(1).pending = "T1";
  svc_->DataArrival(1);
  svc_->CloseFiles();
  EXPECT_EQ(reports("Tickets are held until the data folder can be created."), 1);
  EXPECT_TRUE(svc_->ticketStore().holds(1));

  calls_.clearFaults();
  svc_->tmrFileTimer_Timer();
  EXPECT_FALSE(svc_->ticketStore().holds(1));
  EXPECT_EQ(reports("was missing and has been created again"), 1);
  EXPECT_EQ(read("1_20240305140709.vrk"), "T1\r\n");
}

}  // namespace
}  // namespace drennik
