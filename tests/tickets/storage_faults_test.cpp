// The ticket files when storage misbehaves: a full disk, a data folder
// removed or replaced while running, files that cannot be finalised, torn
// records left by a crash. The faults come from the fault-injecting system
// calls under the real file system of the platform.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"
#include "tickets/data_folder_fixture.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;
using fakes::EventLogEntry;
using fakes::FaultySystemCalls;

// Link 1's working file while the fake clock still shows its first time, 14:07:09.
constexpr const char* kFirstFile = "1_20240305140709.vrk";
// The name link 1 gets after a test has set the clock's second to 10; a different name shows that
// a new file was opened.
constexpr const char* kNextFile = "1_20240305140710.vrk";

// Plays the PBXs, the disk and the clock by hand. chunk() delivers tickets to a link, fillDisk(),
// freeDisk() and calls_ decide which system calls fail, and tick() makes the service try again.
// newEntries() and newTexts() share the mark seen_, so each of the two returns only what was
// logged since either was last called.
class StorageFaults : public fakes::DataFolderFixture {
 protected:
  // Starts with links 1 to `links`, all connected, and timers ticked by hand.
  // No disk reserve unless `settings` sets one: a full disk then makes a
  // link hold its chunk at once.
  void start(const std::string& settings = "", int links = 2) {
    // The intervals of 600 keep the periodic work out of the way. The setting of the test stands
    // before the default disk_reserve_mb=0, and the first entry of a key counts:
    // start("disk_reserve_mb=2\n") gives a reserve of 2 MiB although a 0 follows.
    std::string ini =
        "[TCP Service]\nconnection_interval=600\nfile_interval=600\ntimeout_interval=600\n" +
        settings + "disk_reserve_mb=0\n";
    for (int link = 1; link <= links; ++link) {
      ini += std::to_string(link) + "=pbx-" + std::to_string(link) + "\n";
    }
    load(ini);
    ASSERT_TRUE(svc_->loaded()) << fake_.logText();
    for (int link = 1; link <= links; ++link) {
      socket(static_cast<std::int16_t>(link)).currentState = SocketState::kConnected;
    }
    // Set last, so that the entries the start itself writes do not turn up in newEntries(). A test
    // interested in those reads fake_.serviceControl.entries directly.
    seen_ = fake_.serviceControl.entries.size();
  }

  fakes::FakeSocket& socket(std::int16_t link) { return fake_.sockets.at(link); }
  // Hands the bytes over even if the link is paused, like a chunk that was already in hand when
  // the pause began. The service adds the CR LF: a chunk "A" becomes 3 bytes in the file.
  void chunk(std::int16_t link, const std::string& bytes) {
    socket(link).pending = bytes;
    svc_->DataArrival(link);
  }
  // Runs the timer that retries held chunks, looks for room for the reserve and publishes the
  // status. The durations in the reports count these ticks as seconds: three ticks give "held for
  // 3 s", though the fake clock has not moved.
  void tick() { fake_.loop.timers.at(1)->tick(); }
  // The error_code overload does not throw, so a missing reserve file reads as 0, the same as an
  // empty one.
  std::uint64_t reserveSize() const {
    std::error_code missing;
    const auto size = fs::file_size(data() / kReserveFileName, missing);
    return missing ? 0 : size;
  }
  bool paused(std::int16_t link) { return socket(link).paused; }

  // Every write to the ticket files under `path` takes 3 bytes, and the next
  // write of the file fails: a disk with next to no room left.
  void fillDisk(const std::string& path = "data/") {
    // The last value cuts the writes short: of "BBBBBB\r\n" three bytes reach the file before the
    // failure, so a torn record is there for the service to cut back. The fault stays until
    // freeDisk().
    calls_.inject({"write", path, ENOSPC, 0, FaultySystemCalls::kAlways, 3});
  }
  void freeDisk() { calls_.clearFaults(); }

  // The entries written since the last call (or the start).
  std::vector<EventLogEntry> newEntries() {
    // Moves the mark on to the end of the log. Calling it and ignoring the result is therefore the
    // way to skip what was logged so far.
    const auto& all = fake_.serviceControl.entries;
    std::vector<EventLogEntry> entries(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return entries;
  }
  std::vector<std::string> newTexts() {
    std::vector<std::string> texts;
    for (const auto& entry : newEntries()) texts.push_back(entry.text);
    return texts;
  }

  std::size_t seen_ = 0;
};

// The whole entry for a link that starts to hold. The tests compare it in full, so a change to the
// wording in the service has to be made here too.
std::string holdingText(const std::string& failure, int link) {
  return failure + "\r\nLink " + std::to_string(link) +
         " holds the chunk of tickets in hand and stops reading from its PBX, which keeps the "
         "rest, until the chunk is written; it is tried again every second.";
}

// 64 bits wide, so that products such as 64 * kMiB and the comparisons with file sizes are done in
// std::uint64_t.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST_F(StorageFaults, WithoutAReserveAFullDiskKeepsWholeRecordsHoldsTheChunkAndPausesTheLink) {
  start();
  chunk(1, "A");
  fillDisk();
  chunk(1, "BBBBBB");
  chunk(1, "CC");
  tick();
  tick();
  chunk(1, "DDD");
  EXPECT_EQ(read(kFirstFile), "A\r\n") << "each failed write is cut back to the record before";
  // The CR LF of each record counts: "BBBBBB" is 8 bytes, "CC" 4 and "DDD" 5, together 17. Chunks
  // that arrive while the link holds are queued behind the first and not written past it.
  EXPECT_EQ(svc_->heldBytes(), 17U);
  // Several attempts have failed by now, on chunks and on ticks, but the episode gets one entry,
  // written when the link began to hold.
  const auto held = newEntries();
  ASSERT_EQ(held.size(), 1U);
  EXPECT_EQ(held[0].type, evt::kError);
  EXPECT_EQ(held[0].id, evt::kFailure);
  EXPECT_EQ(held[0].link, 1);
  EXPECT_EQ(held[0].text, holdingText("cannot write " + dataFile(kFirstFile) + ": " +
                                          fakes::errorDescription(ENOSPC),
                                      1));
  EXPECT_TRUE(paused(1)) << "its PBX keeps the rest";
  EXPECT_FALSE(paused(2));

  freeDisk();
  tick();
  // One tick writes everything held, in the order of arrival. The report follows only when nothing
  // is left, and its 3 s are the two ticks that failed and this one.
  EXPECT_EQ(read(kFirstFile), "A\r\nBBBBBB\r\nCC\r\nDDD\r\n");
  EXPECT_EQ(svc_->heldBytes(), 0U);
  const auto written = newEntries();
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(written[0].type, evt::kSuccess);
  EXPECT_EQ(written[0].id, evt::kNormal) << "109 is for failures";
  EXPECT_EQ(written[0].link, 1);
  EXPECT_EQ(written[0].text, "Link 1: the 17 bytes of tickets held for 3 s are written to " +
                                 dataFile(kFirstFile) + "; none was lost.");
  EXPECT_FALSE(paused(1));

  // The next chunk of the link writes what it holds before itself.
  fillDisk();
  chunk(1, "E");
  freeDisk();
  // No tick is needed here: the arrival of F writes E first, then F. That gives one entry for the
  // new episode and one for its end, and the tick afterwards finds nothing to do.
  chunk(1, "F");
  EXPECT_EQ(read(kFirstFile), "A\r\nBBBBBB\r\nCC\r\nDDD\r\nE\r\nF\r\n");
  EXPECT_EQ(newEntries().size(), 2U);
  tick();
  EXPECT_EQ(newEntries().size(), 0U);
}

// Links that hold go on holding each on its own: one written out leaves the
// other's chunks in their order.
TEST_F(StorageFaults, ALinkWrittenOutLeavesAnotherThatHoldsInItsOrder) {
  start();
  chunk(1, "A");
  chunk(2, "a");
  // Both links now hold one record each, so writing out link 1 has to pick its own chunk and leave
  // link 2's queued.
  fillDisk();
  chunk(1, "B");
  chunk(2, "b");
  freeDisk();
  chunk(1, "C");
  chunk(2, "c");
  EXPECT_EQ(read(kFirstFile), "A\r\nB\r\nC\r\n");
  EXPECT_EQ(read("2_20240305140709.vrk"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(svc_->heldBytes(), 0U);
}

TEST_F(StorageFaults, TheReportCountsEveryByteHeldWhenTheyAreWrittenOverSeveralTicks) {
  start();
  fillDisk();
  chunk(1, "AAAA");
  chunk(1, "BBBB");
  freeDisk();
  // The 1 lets one write through before the fault begins. The tick therefore writes "AAAA\r\n" and
  // fails on the second chunk, which leaves the link holding half of what it had.
  calls_.inject({"write", "data/", ENOSPC, 1, FaultySystemCalls::kAlways});
  tick();
  EXPECT_EQ(read(kFirstFile), "AAAA\r\n");
  freeDisk();
  tick();
  EXPECT_EQ(read(kFirstFile), "AAAA\r\nBBBB\r\n");
  // 12 is 6 and 6: the total covers the whole episode, including the part an earlier tick wrote,
  // not just the 6 bytes written last. The two ticks make the 2 s.
  EXPECT_EQ(newTexts().back(), "Link 1: the 12 bytes of tickets held for 2 s are written to " +
                                   dataFile(kFirstFile) + "; none was lost.");
}

TEST_F(StorageFaults, AFailureOtherThanSpacePausesOnlyItsLinkAndTheInactivitySweepLeavesItOpen) {
  start("disk_reserve_mb=1\n");
  chunk(1, "A");
  // The path limits the fault to link 1's files, so link 2 shows that other links go on reading
  // and writing.
  calls_.inject({"write", "data/1_", EIO, 0, FaultySystemCalls::kAlways});
  chunk(1, "B");
  EXPECT_TRUE(paused(1));
  EXPECT_FALSE(paused(2));
  EXPECT_EQ(svc_->heldBytes(), 3U) << "one chunk, never more";
  EXPECT_EQ(reserveSize(), kMiB) << "the reserve is for a full disk only";
  EXPECT_EQ(newTexts(),
            std::vector<std::string>{holdingText(
                "cannot write " + dataFile(kFirstFile) + ": " + fakes::errorDescription(EIO), 1)});
  chunk(2, "C");
  EXPECT_EQ(read("2_20240305140709.vrk"), "C\r\n");
  svc_->publishStatus();
  // The ini file gives no port, so the peer is shown with the default 1201. The 3 bytes are
  // "B\r\n".
  EXPECT_EQ(svc_->statusBoard().healthProblem(),
            "1 link paused, link 1 (pbx-1:1201) for write failure; 3 bytes of tickets held");
  EXPECT_NE(
      svc_->statusBoard().status().find("      reading paused: write failure, 3 bytes held\n"),
      std::string::npos);
  EXPECT_NE(svc_->statusBoard().metrics().find(
                "drennik_link_held_bytes{link=\"1\",peer=\"pbx-1:1201\"} 3\n"),
            std::string::npos);

  svc_->CloseConnections(false);  // clears the flags the chunks set
  // The second sweep finds both links without data since the first. Link 2 is closed as inactive;
  // link 1 is silent only because the service itself stopped reading from it, so it is left open.
  svc_->CloseConnections(false);
  EXPECT_EQ(socket(1).closes, 0) << "what the kernel holds for it would be lost";
  EXPECT_EQ(socket(2).closes, 1);

  tick();
  EXPECT_TRUE(paused(1));
  EXPECT_TRUE(newEntries().empty()) << "one entry for the episode";
  freeDisk();
  tick();
  EXPECT_FALSE(paused(1));
  EXPECT_EQ(read(kFirstFile), "A\r\nB\r\n");
  EXPECT_EQ(svc_->heldBytes(), 0U);
}

TEST_F(StorageFaults, AFullDiskWritesIntoTheReserveAndEveryLinkPausesUntilThereIsRoomAgain) {
  start("disk_reserve_mb=2\n");
  EXPECT_EQ(reserveSize(), 2 * kMiB);
  // Set after the start, when the reserve already has its 2 MiB. "A\r\n" takes 3 of the 5 bytes,
  // and the 8 bytes of the next record no longer fit.
  calls_.limitDisk(5);
  chunk(1, "A");
  EXPECT_FALSE(paused(1));
  chunk(1, "BBBBBB");  // two bytes fit: cut back, then written into the reserve's room
  EXPECT_EQ(read(kFirstFile), "A\r\nBBBBBB\r\n");
  EXPECT_EQ(reserveSize(), kMiB) << "given up in steps of 1 MiB";
  EXPECT_EQ(svc_->heldBytes(), 0U) << "nothing held in memory";
  EXPECT_TRUE(paused(1));
  EXPECT_TRUE(paused(2)) << "every PBX keeps its tickets from here on";
  // The number of free bytes is compared with calls_.room() as it stands now, so the entry gives
  // the room left after the record was written into the space the reserve gave up.
  EXPECT_EQ(newTexts(),
            std::vector<std::string>{
                "The disk of " + dataFile("") + " is full (" + std::to_string(calls_.room()) +
                " bytes free): tickets are written into the disk reserve, which has 1048576 "
                "bytes left.\r\nEvery link stops reading from its PBX, which keeps its tickets, "
                "until the disk has room for the whole reserve again."});

  // Moves the time on by 5 s before the tick publishes: the age of the last ticket and the start
  // of the reserve's use, which the metric gives as a timestamp, must both be counted from the
  // moment the disk filled up.
  fake_.clock.unix += 5;
  tick();  // publishes what the operator sees
  const StatusBoard& board = svc_->statusBoard();
  EXPECT_EQ(board.healthProblem(), "2 links paused, link 1 (pbx-1:1201) for disk full");
  EXPECT_EQ(fake_.serviceControl.alive.back(),
            "2 of 2 links up, last ticket 5 s ago; 2 paused (disk full)");
  const std::string metrics = board.metrics();
  for (const std::string& sample :
       {std::string("drennik_disk_reserve_left_bytes 1048576\n"),
        "drennik_disk_reserve_in_use_since_timestamp_seconds " +
            std::to_string(fake_.clock.unix - 5) + "\n",
        std::string("drennik_links_paused{reason=\"disk_full\"} 2\n"),
        std::string("drennik_link_reading_paused{link=\"2\",peer=\"pbx-2:1201\"} 1\n")}) {
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
  }
  EXPECT_NE(board.status().find(", in use since 2024-03-05 14:07:09 (the disk is full)"),
            std::string::npos)
      << board.status();

  chunk(2, "CC");  // the chunk link 2 had in hand
  EXPECT_EQ(read("2_20240305140709.vrk"), "CC\r\n");
  // Two sweeps, as one sweep only clears the flags that the chunks set; it is the second that
  // would close a silent link.
  svc_->CloseConnections(false);
  svc_->CloseConnections(false);
  EXPECT_EQ(socket(1).closes + socket(2).closes, 0) << "paused links stay open";

  // The reserve lacks 1 MiB, and reading resumes only if kRoomMargin is free on top of that.
  // Subtracting the present room and 1 puts the disk one byte below this limit, and the next
  // addRoom(1) exactly on it.
  calls_.addRoom(kMiB + kRoomMargin - calls_.room() - 1);
  tick();
  EXPECT_TRUE(paused(1)) << "one byte short of the reserve and the margin";
  EXPECT_TRUE(newEntries().empty());
  calls_.addRoom(1);
  tick();
  EXPECT_EQ(reserveSize(), 2 * kMiB) << "grown back before reading resumes";
  EXPECT_FALSE(paused(1));
  EXPECT_FALSE(paused(2));
  const auto whole = newEntries();
  ASSERT_EQ(whole.size(), 1U);
  // The free bytes in this entry were measured before the reserve grew back; afterwards only the
  // margin is left of them.
  EXPECT_EQ(whole[0].text, "The disk of " + dataFile("") + " has room again (" +
                               std::to_string(kMiB + kRoomMargin) +
                               " bytes free): the disk reserve is whole again (2097152 bytes).\r\n"
                               "Every link reads from its PBX again.");
  EXPECT_EQ(whole[0].type, evt::kSuccess);
  EXPECT_EQ(whole[0].id, evt::kNormal);
  // The board shows what was last published, so one more tick is made before it is read.
  tick();
  EXPECT_EQ(svc_->statusBoard().healthProblem(), "");
}

TEST_F(StorageFaults, OnceTheReserveIsSpentALinkHoldsOneChunkUntilThereIsRoom) {
  start("disk_reserve_mb=1\n");
  calls_.limitDisk(0);
  // With its CR LF each chunk is 614402 bytes. The first fits into the 1048576 bytes the reserve
  // gives up and leaves 434174, too few for the second, and there is no reserve left to give.
  const std::string first(600 * 1024, 'a');
  const std::string next(600 * 1024, 'b');
  chunk(1, first);
  EXPECT_EQ(reserveSize(), 0U) << "the 1 MiB step was all of it";
  chunk(1, next);
  EXPECT_EQ(svc_->heldBytes(), next.size() + 2);
  // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 600 KiB.
  EXPECT_TRUE(read(kFirstFile) == first + "\r\n");
  const auto entries = newTexts();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_TRUE(entries[0].starts_with("The disk of ")) << entries[0];
  EXPECT_EQ(entries[1], holdingText("cannot write " + dataFile(kFirstFile) + ": " +
                                        fakes::errorDescription(ENOSPC),
                                    1));
  // Enough for the held chunk, which goes first, but not for the reserve with its margin. Links
  // stay paused until that is there too, or the next chunk would meet a full disk with nothing to
  // fall back on.
  calls_.addRoom(3 * kMiB);
  tick();
  EXPECT_TRUE(read(kFirstFile) == first + "\r\n" + next + "\r\n");
  EXPECT_EQ(svc_->heldBytes(), 0U);
  EXPECT_TRUE(paused(1)) << "the reserve is not whole yet";
  calls_.addRoom(kRoomMargin + kMiB);
  tick();
  EXPECT_FALSE(paused(1));
  EXPECT_EQ(reserveSize(), kMiB);
}

// The stop reads what the kernel holds for a link paused by the full disk,
// into the reserve; a link that holds a chunk reads nothing more.
TEST_F(StorageFaults, AStopWhileTheDiskIsFullReadsThePausedLinksIntoTheReserve) {
  start("disk_reserve_mb=2\n");
  calls_.limitDisk(0);
  chunk(1, "A");
  // Link 2 fails for a reason the reserve cannot help with, so its chunk stays in memory. The two
  // links are thus paused for different reasons, and the stop has to tell them apart.
  calls_.inject({"write", "data/2_", EIO, 0, FaultySystemCalls::kAlways});
  chunk(2, "B");
  ASSERT_TRUE(paused(1));
  ASSERT_TRUE(paused(2));
  // The callbacks run when the service closes each socket, which is the moment to see whether
  // reading had been resumed. After Unload() it would be too late to tell.
  socket(1).onClose = [this] { EXPECT_FALSE(paused(1)) << "read during the stop"; };
  socket(2).onClose = [this] { EXPECT_TRUE(paused(2)) << "it holds a chunk"; };
  newEntries();
  svc_->Unload();
  EXPECT_EQ(read("1_20240305140709.dat"), "A\r\n");
  EXPECT_EQ(newTexts().front(),
            "Link 2: 3 bytes of tickets could not be written before the shutdown and are "
            "lost.\r\nLast failure: cannot write " +
                dataFile("2_20240305140709.vrk") + ": " + fakes::errorDescription(EIO));
}

struct ReserveCase {
  const char* name;
  // A line for the ini file, or empty to leave the key out and get the default.
  std::string setting;
  std::uint64_t leftBefore;  // a reserve an earlier run left
  std::uint64_t size;        // after the start
};

class ReserveAtStart : public StorageFaults, public testing::WithParamInterface<ReserveCase> {};

TEST_P(ReserveAtStart, IsMadeWithItsSizeOrGivenBack) {
  const ReserveCase& c = GetParam();
  // Made before the service starts, so that a reserve file of an earlier run can already lie in
  // it.
  fs::create_directories(data());
  if (c.leftBefore > 0) put(kReserveFileName, std::string(c.leftBefore, 'r'));
  load("[TCP Service]\n1=pbx-1\n" + c.setting);
  // The file on disk and the size the store keeps in memory must agree, whether the old file was
  // grown, cut back or deleted.
  EXPECT_EQ(reserveSize(), c.size);
  EXPECT_EQ(svc_->ticketStore().reserveLeft(), c.size);
  // Making or resizing the reserve is part of a normal start and must not log a warning or an
  // error.
  for (const auto& entry : fake_.serviceControl.entries) {
    EXPECT_EQ(entry.type, evt::kSuccess) << entry.text;
  }
}

void PrintTo(const ReserveCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Setting, ReserveAtStart,
    testing::Values(ReserveCase{"Default", "", 0, 64 * kMiB},
                    ReserveCase{"Set", "disk_reserve_mb=3\n", 0, 3 * kMiB},
                    ReserveCase{"GrownBack", "disk_reserve_mb=2\n", 1000, 2 * kMiB},
                    ReserveCase{"CutBack", "disk_reserve_mb=1\n", 3 * kMiB, kMiB},
                    ReserveCase{"NoneGivesBackAnOldOne", "disk_reserve_mb=0\n", 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageFaults, AReserveThatCannotBeMadeIsReportedOnceAndMadeOnceThereIsRoom) {
  fs::create_directories(data());
  // Limited before the start, as it is the start that makes the reserve: 1 MiB of room for the 2
  // MiB asked for.
  calls_.limitDisk(kMiB);
  start("disk_reserve_mb=2\n");
  const auto& entries = fake_.serviceControl.entries;
  ASSERT_GE(entries.size(), 2U);
  // Read by its index in the whole log, because start() has already moved the mark past it.
  EXPECT_EQ(entries[1].type, evt::kWarning);
  EXPECT_EQ(
      std::vector<std::string>{entries[1].text},
      std::vector<std::string>{"cannot allocate 2097152 bytes for " + dataFile(kReserveFileName) +
                               ": " + fakes::errorDescription(ENOSPC) +
                               "\r\nThe disk reserve has 0 of its 2097152 bytes; it is made "
                               "whole once the disk has room. Until then a full disk pauses "
                               "the links sooner."});
  // The reserve is retried on the tick, but nothing is allocated while the whole does not fit with
  // its margin: it stays at 0 and does not take the 1 MiB there is. The failure is not logged
  // again, and the later success adds no entry.
  tick();
  EXPECT_EQ(reserveSize(), 0U);
  calls_.addRoom(2 * kMiB + kRoomMargin);
  tick();
  EXPECT_EQ(reserveSize(), 2 * kMiB);
  EXPECT_TRUE(newEntries().empty());
  // A missing reserve alone pauses nobody; only a write that finds the disk full does.
  EXPECT_FALSE(paused(1));
}

TEST_F(StorageFaults, ARotationWhileHoldingFinalisesWhatWasWrittenAndTheRestGoesToTheNextFile) {
  start();
  chunk(1, "A");
  fillDisk();
  chunk(1, "B");
  // The disk is still full, so "B" stays in memory and the rotation goes on without it. The part
  // of it that reached the file was cut back, which leaves "A\r\n" as whole records to finalise.
  svc_->CloseFiles();
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240305140709.dat"});
  EXPECT_EQ(read("1_20240305140709.dat"), "A\r\n");

  freeDisk();
  // Moved on so that the held record's file gets a name of its own; the tick opens that file and
  // writes "B\r\n" into it.
  fake_.clock.now.second = 10;
  tick();
  EXPECT_EQ(read(kNextFile), "B\r\n");
}

struct ShutdownCase {
  const char* name;
  // Whether the disk has room again before the stop, which makes its own last attempt to write
  // what is held.
  bool diskFreed;
  std::string finalContent;
  std::string lossReport;  // "" when nothing is lost
};

class ShutdownWhileHolding : public StorageFaults,
                             public testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownWhileHolding, WritesWhatItCanAndReportsWhatIsLost) {
  const ShutdownCase& c = GetParam();
  start();
  chunk(1, "A");
  fillDisk();
  chunk(1, "held");
  // Drops the entry about the hold, so that only what the stop logs is looked at.
  newEntries();
  if (c.diskFreed) freeDisk();
  svc_->Unload();
  EXPECT_EQ(read("1_20240305140709.dat"), c.finalContent);
  std::vector<std::string> reports;
  for (const auto& entry : newEntries()) {
    // The stop may log other things, such as the held bytes having been written; only the entries
    // about a loss at the shutdown are compared.
    if (entry.text.find("shutdown") == std::string::npos) continue;
    reports.push_back(entry.text);
    EXPECT_EQ(entry.link, 1);
  }
  if (c.lossReport.empty()) {
    EXPECT_EQ(reports, std::vector<std::string>{});
  } else {
    // The 6 bytes are "held\r\n". The failure names the working file, as the write was tried
    // before the rotation of the stop gave the file its final name.
    EXPECT_EQ(reports, std::vector<std::string>{c.lossReport + "\r\nLast failure: cannot write " +
                                                dataFile(kFirstFile) + ": " +
                                                fakes::errorDescription(ENOSPC)});
  }
}

void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Disk, ShutdownWhileHolding,
    testing::Values(ShutdownCase{"Freed", true, "A\r\nheld\r\n", ""},
                    ShutdownCase{"StillFull", false, "A\r\n",
                                 "Link 1: 6 bytes of tickets could not be written before the "
                                 "shutdown and are lost."}),
    [](const auto& info) { return std::string(info.param.name); });

// A change to the data folder while link 1 writes to its first file. After
// it, no record goes into the file that lost its name.
struct LostNameCase {
  const char* name;
  std::function<void(const fs::path& program)> change;
  // What the fake watch tells the service: the names that changed, or with true that the folder as
  // a whole did.
  FolderChange raised;
  // True if the change leaves no folder at that path, so that the service has to create it and
  // says so in a second entry.
  bool folderCreated;
};

class LostName : public StorageFaults, public testing::WithParamInterface<LostNameCase> {};

TEST_P(LostName, IsReportedOnceAndTheNextRecordGoesIntoANewWorkingFile) {
  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "the open file keeps its name here";
  const LostNameCase& c = GetParam();
  start();
  chunk(1, "A");
  const int watches = fake_.folderWatch.watches;
  // The disk is changed first and the event raised after it, because the service answers the event
  // by looking at what is on the disk now.
  c.change(fake_.folder.path());
  fake_.folderWatch.raise(c.raised);
  EXPECT_FALSE(fileOpen(1));
  std::vector<std::string> expected{"Working files no longer under their names in " + dataFile("") +
                                    " (removed, moved or replaced):\r\n" + kFirstFile +
                                    " (link 1)\r\nThe next tickets of their links go into new "
                                    "working files."};
  if (c.folderCreated) {
    expected.push_back("The data folder " + dataFile("") +
                       " was missing and has been created again.");
  }
  EXPECT_EQ(newTexts(), expected);
  // A change of the whole folder ends the old watch and needs a new one, and creating the folder
  // sets one more. A removed folder thus adds 2, a replaced one 1, and a change to a single file
  // none.
  EXPECT_EQ(fake_.folderWatch.watches,
            watches + (c.raised.wholeFolder ? 1 : 0) + (c.folderCreated ? 1 : 0));

  fake_.clock.now.second = 10;
  chunk(1, "B");
  EXPECT_EQ(read(kNextFile), "B\r\n");
  // The same event again, now that link 1 writes to a file that does have its name: it must be
  // looked up afresh and found in order, with no second report.
  fake_.folderWatch.raise(c.raised);
  EXPECT_EQ(newTexts(), std::vector<std::string>{}) << "reported once";
}

void PrintTo(const LostNameCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Changes, LostName,
    testing::Values(LostNameCase{"FolderRemoved",
                                 [](const fs::path& p) { fs::remove_all(p / "data"); },
                                 FolderChange{{}, true}, true},
                    LostNameCase{"FolderMoved",
                                 [](const fs::path& p) { fs::rename(p / "data", p / "data.old"); },
                                 FolderChange{{}, true}, true},
                    LostNameCase{"FolderReplaced",
                                 [](const fs::path& p) {
                                   // The path exists again afterwards, but it is another folder,
                                   // and the open file went along with the old one. A check that
                                   // only asks whether the folder exists would miss this.
                                   fs::rename(p / "data", p / "data.old");
                                   fs::create_directory(p / "data");
                                 },
                                 FolderChange{{}, true}, false},
                    LostNameCase{"FileRemoved",
                                 [](const fs::path& p) { fs::remove(p / "data" / kFirstFile); },
                                 FolderChange{{kFirstFile}, false}, false},
                    LostNameCase{"FileReplaced",
                                 [](const fs::path& p) {
                                   // The name is still there but belongs to another file, so the
                                   // service has to compare the file it has open with the one
                                   // under the name, not just look for the name.
                                   std::ofstream(p / "other") << "not ours";
                                   fs::rename(p / "other", p / "data" / kFirstFile);
                                 },
                                 FolderChange{{kFirstFile}, false}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageFaults, AChangeThatNamesNoOpenWorkingFileChangesNothing) {
  start();
  chunk(1, "A");
  // The first name is a finished file. The second would be link 2's working file, but link 2 has
  // written nothing and has none open, so neither event may close link 1's file.
  fake_.folderWatch.raise(FolderChange{{"1_20240101000000.dat", "2_20240305140709.vrk"}, false});
  EXPECT_TRUE(fileOpen(1));
  EXPECT_EQ(newTexts(), std::vector<std::string>{});
}

// The watch may miss a change (a folder above the data folder moved, say).
TEST_F(StorageFaults, ALostNameIsNoticedAtRotationAndAfterAFailedWriteWithoutTheWatch) {
  if (!support::kOpenFilesCanVanish) GTEST_SKIP() << "the open file keeps its name here";
  start();
  chunk(1, "A");
  chunk(2, "A");
  // No event is raised here, so only the rotation can find out. Link 1's file is gone and cannot
  // be finalised, which leaves link 2's .dat alone in the folder.
  fs::remove(data() / kFirstFile);
  svc_->CloseFiles();
  EXPECT_EQ(newTexts().size(), 1U);
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"2_20240305140709.dat"});

  fake_.clock.now.second = 10;
  chunk(1, "B");
  fs::remove(data() / kNextFile);
  // The write is made to fail once, since on POSIX systems writing to a file without a name would
  // succeed. The failure makes the service check the name, open a new file and write the record
  // there in the same call.
  calls_.inject({"write", "data/1_", EIO});
  fake_.clock.now.second = 11;
  chunk(1, "C");
  EXPECT_EQ(read("1_20240305140711.vrk"), "C\r\n") << "written at once, not held";
  EXPECT_EQ(svc_->heldBytes(), 0U);
  const auto texts = newTexts();
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_NE(texts[0].find(std::string(kNextFile) + " (link 1)"), std::string::npos) << texts[0];
}

TEST_F(StorageFaults, AFolderWatchThatCannotBeSetIsReportedAndTheServiceRuns) {
  // Set before the start, as the start is what sets the first watch. The failure costs early
  // notice of a lost name, not the service: the next chunk is written as usual.
  fake_.folderWatch.watchThrows = true;
  start();
  EXPECT_NE(fake_.serviceControl.entries.back().text.find(
                "cannot watch folder " + dataFile("") +
                ": no more watches\r\nA working file that loses its name is noticed only at the "
                "next rotation or failed write."),
            std::string::npos);
  chunk(1, "A");
  EXPECT_EQ(read(kFirstFile), "A\r\n");
}

// What keeps a leftover working file from being finalised, and what
// clears it (none: it stays).
using FolderAction = std::function<void(const fs::path& data, FaultySystemCalls& calls)>;

// hinder is applied after the leftover is in the folder and before the first rotation; clear
// undoes it before the last one. If clear is empty the test stops after checking the report and
// the status.
struct UnfinalisedCase {
  const char* name;
  std::string extension;
  FolderAction hinder;
  FolderAction clear;
  std::string reason;  // {from} and {to} stand for the two paths
};

class Unfinalised : public StorageFaults, public testing::WithParamInterface<UnfinalisedCase> {};

TEST_P(Unfinalised, IsReportedOnceAndAgainWhenFinalisedAtLast) {
  const UnfinalisedCase& c = GetParam();
  start("extension=" + c.extension + "\n");
  const std::string from = dataFile("1_20240101000000.vrk");
  const std::string to = dataFile("1_20240101000000" + c.extension);
  put("1_20240101000000.vrk", "left\r\n");
  c.hinder(data(), calls_);
  svc_->CloseFiles();
  // The second pass fails in the same way and must not add an entry; the count of 1 below covers
  // both.
  svc_->CloseFiles();
  std::string reason = c.reason;
  // The 6 and the 4 are the lengths of the placeholders. Every reason must contain {from}, as
  // replace() throws if it is not found, while {to} is optional: a failed sync names one path
  // only.
  reason.replace(reason.find("{from}"), 6, from);
  if (reason.find("{to}") != std::string::npos) reason.replace(reason.find("{to}"), 4, to);
  const auto reported = newEntries();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].type, evt::kWarning);
  EXPECT_EQ(reported[0].link, 1);
  EXPECT_EQ(reported[0].text, "Cannot finalise " + from +
                                  "; it keeps its working name and is tried again at every "
                                  "rotation:\r\n" +
                                  reason);
  // 120 s later the status gives the age as 2 min, counted from the first failure and not from the
  // second pass.
  fake_.clock.unix += 120;
  svc_->publishStatus();
  EXPECT_EQ(svc_->statusBoard().healthProblem(),
            "1 working file not finalised, the oldest for 2 min");
  EXPECT_NE(svc_->statusBoard().status().find("1 working file could not be finalised, the oldest "
                                              "for 2 min:\n      " +
                                              from + " (since 2024-03-05 14:07:09)\n"),
            std::string::npos)
      << svc_->statusBoard().status();
  if (!c.clear) return;
  c.clear(data(), calls_);
  svc_->CloseFiles();
  const auto finalised = newEntries();
  ASSERT_EQ(finalised.size(), 1U);
  EXPECT_EQ(finalised[0].text, from + " is finalised at last.");
  EXPECT_EQ(finalised[0].type, evt::kSuccess);
  EXPECT_EQ(finalised[0].id, evt::kNormal) << "109 is for failures";
  EXPECT_EQ(finalised[0].link, 1);
  svc_->publishStatus();
  EXPECT_EQ(svc_->statusBoard().healthProblem(), "");
  EXPECT_EQ(fake_.folder.read(fs::relative(to, fake_.folder.path()).string()), "left\r\n");
}

void PrintTo(const UnfinalisedCase& c, std::ostream* out) { *out << c.name; }

std::vector<UnfinalisedCase> unfinalisedCases() {
  std::vector<UnfinalisedCase> cases{
      UnfinalisedCase{"FinalNameTaken", ".dat",
                      [](const fs::path& data, FaultySystemCalls&) {
                        // The file already there has content of its own, so a rename that replaced
                        // it would destroy data. The leftover waits until the name is free.
                        std::ofstream(data / "1_20240101000000.dat") << "taken";
                      },
                      [](const fs::path& data, FaultySystemCalls&) {
                        fs::remove(data / "1_20240101000000.dat");
                      },
                      "cannot rename {from} to {to}: " + fakes::errorDescription(EEXIST)},
      UnfinalisedCase{
          "SyncFails", ".dat",
          [](const fs::path&, FaultySystemCalls& calls) {
            // Lasts until it is cleared, because each pass syncs the leftover again before the
            // rename. A file whose data may not be on disk must not get its final name.
            calls.inject({"fsync", "1_20240101000000.vrk", EIO, 0, FaultySystemCalls::kAlways});
          },
          [](const fs::path&, FaultySystemCalls& calls) { calls.clearFaults(); },
          "cannot sync {from}: " + fakes::errorDescription(EIO)}};
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Causes, Unfinalised, testing::ValuesIn(unfinalisedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Final names that would still be working files: nothing would ever be
// handed over, so the start fails and the working files stay as they are.
class WorkingExtension : public StorageFaults, public testing::WithParamInterface<const char*> {};

TEST_P(WorkingExtension, FailsTheStartAndLeavesTheWorkingFiles) {
  const std::string extension = GetParam();
  fs::create_directory(data());
  put("1_20240101000000.vrk", "left\r\n");
  fake_.writeIni("[TCP Service]\nextension=" + extension + "\n1=pbx-1\n");
  fake_.process.arguments = "--debug";
  // Built by hand instead of with start(), which asserts that the service has loaded; here it must
  // not.
  svc_ = std::make_unique<TCPClientSvc>(fake_.view());
  svc_->Form_Load();
  EXPECT_FALSE(svc_->loaded());
  EXPECT_EQ(fake_.serviceControl.entries.back().text,
            "Invalid extension: " + extension +
                " (finished files would keep the working extension vrk and never be handed "
                "over)\r\nProcedure: oSVC_Start");
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.vrk"});
}

// What counts is the last extension of the final name: .old.vrk would give
// 1_20240101000000.old.vrk, which the next pass would again take for a working file.
INSTANTIATE_TEST_SUITE_P(Refused, WorkingExtension,
                         testing::Values(".vrk", ".VRK", "..vrk", ".old.vrk"),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) {
                             // Test names may hold only letters, digits and underscores: .old.vrk
                             // becomes e_old_vrk. The cast is needed because std::isalnum is
                             // undefined for negative values of char.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return "e" + name;
                         });

TEST_F(StorageFaults, AnExtensionWithoutADotIsNoWorkingExtension) {
  fs::create_directory(data());
  put("1_20240101000000.vrk", "left\r\n");
  start("extension=vrk\n");
  // The start alone finalises the leftover. Its new name has no dot and so no extension, which is
  // why later passes do not take it for a working file.
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000vrk"});
  EXPECT_EQ(read("1_20240101000000vrk"), "left\r\n");
}

// Every rotation would fail on such a name, for ever: the start does not.
TEST_F(StorageFaults, AnExtensionMakingOverlongFinalNamesFailsTheStartAndLeavesTheWorkingFiles) {
  fs::create_directory(data());
  put("1_20240101000000.vrk", "left\r\n");
  // The dot and 250 letters are 251 bytes. The longest name before them has 20: five digits for
  // the link, an underscore and 14 digits for the time, which makes the 271 in the message.
  fake_.writeIni("[TCP Service]\nextension=." + std::string(250, 'x') + "\n1=pbx-1\n");
  fake_.process.arguments = "--debug";
  svc_ = std::make_unique<TCPClientSvc>(fake_.view());
  svc_->Form_Load();
  EXPECT_FALSE(svc_->loaded());
  EXPECT_EQ(fake_.serviceControl.entries.back().text,
            "Invalid extension: its 251 bytes make final names of up to 271 bytes, past the 255 a "
            "file name may have: no file could be finalised\r\nProcedure: oSVC_Start");
  EXPECT_EQ(dataFiles(), std::vector<std::string>{"1_20240101000000.vrk"});
}

// A kill in the middle of a write leaves a record cut short. The start
// completes it before the file is handed over; whole files stay as they
// are.
TEST_F(StorageFaults, AWorkingFileEndingInAnIncompleteRecordIsCompletedBeforeItIsFinalised) {
  fs::create_directory(data());
  // Cut inside its second record, with no CR LF at the end. The missing text cannot be brought
  // back, but the added CR LF keeps the part a record of its own.
  put("1_20230101000000.vrk", "T1\r\nT2 cut sh");
  put("2_20230101000000.vrk", "T1\r\nT2 whole\r\n");
  start();
  EXPECT_EQ(dataFiles(),
            (std::vector<std::string>{"1_20230101000000.dat", "2_20230101000000.dat"}));
  EXPECT_EQ(read("1_20230101000000.dat"), "T1\r\nT2 cut sh\r\n");
  EXPECT_EQ(read("2_20230101000000.dat"), "T1\r\nT2 whole\r\n");
  const auto& entries = fake_.serviceControl.entries;
  const auto torn = std::count_if(entries.begin(), entries.end(), [&](const EventLogEntry& e) {
    return e.text == dataFile("1_20230101000000.vrk") +
                         " ends in an incomplete record, cut off by a crash or a power loss; CR "
                         "LF completes it before the file is finalised.";
  });
  EXPECT_EQ(torn, 1);
  const auto journal = calls_.journalOf("1_20230101000000");
  // The write of 2 bytes is the CR LF. It must come before the rename, or the file could be
  // collected with the torn record still open.
  const auto completed =
      std::find(journal.begin(), journal.end(), "write data/1_20230101000000.vrk 2");
  const auto renamed = std::find_if(journal.begin(), journal.end(), [](const std::string& line) {
    return line.starts_with("renameNoReplace");
  });
  // If the write is not in the journal, completed is the end iterator, which is not below any
  // other, so the check fails in that case too.
  EXPECT_TRUE(completed < renamed);
}

}  // namespace
}  // namespace drennik
