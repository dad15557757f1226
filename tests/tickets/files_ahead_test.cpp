#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"
#include "tickets/data_folder_fixture.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;

// After a rotation, a link that was writing opens its next file on a worker
// before its first chunk is read: its reading is gated until the file is
// open.
class FilesAheadTest : public fakes::DataFolderFixture {
 protected:
  void SetUp() override {
    load("[TCP Service]\n3=127.0.0.3\n12=127.0.0.12\n");
    ASSERT_TRUE(svc_->loaded()) << fake_.logText();
    // Link 3 wrote in the period that the rotation ends; link 12 did not.
    svc_->CreateOutputFile(3);
    svc_->appendTicket(3, "A");
    svc_->CloseFiles();
    fake_.fileSyncs.deferOpens = true;
  }

  fakes::FakeSocket& link(std::int16_t index) { return fake_.sockets.at(index); }
  void arrive(std::int16_t index, const std::string& bytes) {
    link(index).pending = bytes;
    svc_->wsClient_DataArrival(index, static_cast<std::int32_t>(bytes.size()));
  }
  FileAhead aheadOf(std::int16_t index) const {
    return svc_->linkSlots().at(static_cast<std::size_t>(index)).ahead;
  }
};

TEST_F(FilesAheadTest, TheFirstChunkIsReadOnceItsFileIsOpenAndTheNameBearsTheTimeItWaited) {
  EXPECT_TRUE(link(3).gated);
  EXPECT_FALSE(link(12).gated) << "no file was closed: its next one opens the usual way";

  fake_.clock.now.second = 20;
  svc_->dataWaiting(3);
  EXPECT_TRUE(link(3).gated) << "nothing is read before the file is open";
  EXPECT_FALSE(fileOpen(3));

  fake_.clock.now.second = 21;
  EXPECT_EQ(fake_.fileSyncs.runOpens(), 1U);
  EXPECT_TRUE(fileOpen(3));
  EXPECT_FALSE(link(3).gated);
  arrive(3, "B");
  arrive(3, "C");
  EXPECT_EQ(read("3_20240305140720.vrk"), "B\r\nC\r\n");

  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"3_20240305140709.dat", "3_20240305140720.dat"}));
  EXPECT_TRUE(link(3).gated) << "every rotation gates the links it closed a file of";
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

// The worker has made the file, and has not yet handed it over, when a
// rotation's pass lists the folder: the pass leaves the empty file alone.
TEST_F(FilesAheadTest, APassLeavesAFileBeingOpenedToItsLink) {
  fake_.clock.now.second = 20;
  svc_->dataWaiting(3);
  put("3_20240305140720.vrk", "");
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"3_20240305140709.dat", "3_20240305140720.vrk"}));

  fake_.fileSyncs.runOpens();
  arrive(3, "B");
  EXPECT_EQ(read("3_20240305140720.vrk"), "B\r\n");
}

// A chunk that brings no ticket leaves the file unclaimed: it is closed
// apart and deleted by the next pass, and the link's next ticket opens its
// file at its own time.
TEST_F(FilesAheadTest, AChunkWithoutATicketLetsGoOfItsFile) {
  fake_.clock.now.second = 20;
  svc_->dataWaiting(3);
  fake_.fileSyncs.runOpens();
  arrive(3, std::string("\x00\x08TEST_REQ", 10));
  EXPECT_EQ(link(3).sent.size(), 1U) << "the keep-alive is answered";
  EXPECT_FALSE(fileOpen(3));
  EXPECT_EQ(aheadOf(3), FileAhead::kNone);
  EXPECT_FALSE(link(3).gated);

  fake_.clock.now.second = 30;
  arrive(3, "D");
  EXPECT_EQ(read("3_20240305140730.vrk"), "D\r\n");
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"3_20240305140709.dat", "3_20240305140730.dat"}));
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

// What waited was the end of the stream, or a failure: no chunk claims the
// file, and the link lets go of it as well.
TEST_F(FilesAheadTest, AnEndOrAFailureBehindTheGateLetsGoOfTheFile) {
  svc_->CreateOutputFile(12);
  svc_->appendTicket(12, "E");
  svc_->CloseFiles();
  svc_->dataWaiting(3);
  svc_->dataWaiting(12);
  fake_.fileSyncs.runOpens();
  ASSERT_TRUE(fileOpen(3));
  ASSERT_TRUE(fileOpen(12));
  svc_->wsClient_Close(3);
  svc_->wsClient_Error(12, 10054, "reset by the PBX");
  EXPECT_FALSE(fileOpen(3));
  EXPECT_FALSE(fileOpen(12));
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"12_20240305140709.dat", "3_20240305140709.dat"}));
}

// Failed on the worker, the open is left to the chunk's own steps, which
// try it again and report as they always do.
TEST_F(FilesAheadTest, AFailedOpenLeavesTheChunkToItsOwnSteps) {
  fs::remove_all(data());
  fake_.folder.write("data", "a plain file where the folder was");
  svc_->dataWaiting(3);
  fake_.fileSyncs.runOpens();
  EXPECT_EQ(failures(), std::vector<std::string>{}) << "reported once, by the chunk's steps";
  EXPECT_FALSE(link(3).gated);
  EXPECT_EQ(aheadOf(3), FileAhead::kNone);

  arrive(3, "B");
  ASSERT_FALSE(failures().empty());
  EXPECT_NE(failures().front().find("Procedure: CreateOutputFile"), std::string::npos)
      << failures().front();
  EXPECT_TRUE(svc_->ticketStore().holds(3)) << "the chunk is held, not lost";
}

// The stop opens every gate for its drain and waits for the files still
// being opened, which it closes and finalises with the others.
TEST_F(FilesAheadTest, TheStopOpensTheGatesAndFinalisesTheFilesBeingOpened) {
  svc_->CreateOutputFile(12);
  svc_->appendTicket(12, "E");
  svc_->CloseFiles();
  fake_.clock.now.second = 20;
  svc_->dataWaiting(3);
  ASSERT_TRUE(link(12).gated);

  svc_->Unload();
  EXPECT_FALSE(link(12).gated);
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"12_20240305140709.dat", "3_20240305140709.dat"}))
      << "the empty file opened ahead is deleted, not left behind";
  EXPECT_EQ(failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace drennik
