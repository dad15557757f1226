// The syncs on worker threads: every file and path handed over is synced,
// each failure comes back against its own item, `done` runs on the event
// thread, and the pool ends cleanly with work still waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_event_thread.h"
#include "platform/asio/threaded_file_syncs.h"

namespace drennik {
namespace {

// Records the syncs and closes made, from any thread; the names in `failing`
// fail, the names in `slow` take a while.
struct Disk {
  std::mutex mutex;
  std::multiset<std::string> synced;
  std::set<std::string> failing;
  std::set<std::string> slow;
  std::set<std::thread::id> threads;
  std::vector<std::string> order;  // "sync NAME" and "open PATH", as they ended

  void sync(const std::string& name) {
    if (slow.count(name) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    order.push_back("sync " + name);
    if (failing.count(name) != 0) throw std::runtime_error("cannot sync " + name);
    synced.insert(name);
  }
};

class RecordedFile : public OutputFile {
 public:
  RecordedFile(Disk& disk, std::string name) : disk_(disk), name_(std::move(name)) {}
  void write(std::string_view) override {}
  bool standsUnderItsName() override { return true; }
  void close() override { disk_.sync(name_); }

 private:
  Disk& disk_;
  std::string name_;
};

class RecordedFileSystem : public FileSystem {
 public:
  explicit RecordedFileSystem(Disk& disk) : disk_(disk) {}
  void syncPath(const std::string& path) override { disk_.sync(path); }
  bool folderExists(const std::string&) override { return true; }
  void createFolder(const std::string&) override {}
  // The folder "missing/" cannot be listed; any other holds `listed`.
  std::vector<std::string> listFiles(const std::string& folder) override {
    {
      const std::lock_guard lock(disk_.mutex);
      disk_.threads.insert(std::this_thread::get_id());
    }
    if (folder == "missing/") throw std::runtime_error("cannot list folder missing/");
    return listed;
  }
  std::vector<std::string> listed;
  std::uint64_t fileSize(const std::string&) override { return 0; }
  ByteString readFile(const std::string&) override { return {}; }
  ByteString readTail(const std::string&, std::size_t) override { return {}; }
  void renameNoReplace(const std::string&, const std::string&) override {}
  void renameReplacing(const std::string&, const std::string&) override {}
  void deleteFile(const std::string&) override {}
  std::unique_ptr<OutputFile> openForAppend(const std::string& path) override {
    const std::lock_guard lock(disk_.mutex);
    disk_.threads.insert(std::this_thread::get_id());
    disk_.order.push_back("open " + path);
    return std::make_unique<RecordedFile>(disk_, path);
  }
  void allocateFile(const std::string&, std::uint64_t) override {}
  std::uint64_t freeSpace(const std::string&) override { return 0; }

 private:
  Disk& disk_;
};

class ThreadedSyncs : public testing::Test {
 protected:
  std::vector<std::unique_ptr<OutputFile>> files(const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<OutputFile>> made;
    for (const auto& name : names) made.push_back(std::make_unique<RecordedFile>(disk_, name));
    return made;
  }

  Disk disk_;
  RecordedFileSystem fileSystem_{disk_};
  fakes::FakeEventThread eventThread_;
};

TEST_F(ThreadedSyncs, EveryItemIsSyncedOnTheWorkersAndEachFailureComesBackAgainstItsOwnItem) {
  asio_platform::ThreadedFileSyncs syncs(eventThread_, fileSystem_, 4);
  disk_.failing = {"c.vrk", "data/"};
  disk_.slow = {"a.vrk"};  // done last: the order of the failures is the order given
  std::vector<std::string> closeFailures;
  std::vector<std::string> syncFailures;
  syncs.closeFiles(files({"a.vrk", "b.vrk", "c.vrk", "d.vrk"}),
                   [&](const std::vector<std::string>& failures) { closeFailures = failures; });
  syncs.syncPaths({"data/", "e.vrk"},
                  [&](const std::vector<std::string>& failures) { syncFailures = failures; });
  syncs.finish();

  EXPECT_EQ(closeFailures, (std::vector<std::string>{"", "", "cannot sync c.vrk", ""}));
  EXPECT_EQ(syncFailures, (std::vector<std::string>{"cannot sync data/", ""}));
  EXPECT_EQ(disk_.synced, (std::multiset<std::string>{"a.vrk", "b.vrk", "d.vrk", "e.vrk"}));
  EXPECT_EQ(disk_.threads.count(std::this_thread::get_id()), 0U) << "none on the event thread";
}

TEST_F(ThreadedSyncs, DoneIsPostedToTheEventThreadAndABatchItHandsOverIsWaitedForToo) {
  asio_platform::ThreadedFileSyncs syncs(eventThread_, fileSystem_, 2);
  std::atomic<int> delivered{0};
  bool secondDone = false;
  syncs.syncPaths({"one"}, [&](const std::vector<std::string>&) { ++delivered; });
  ASSERT_TRUE(eventThread_.waitForPosted());
  EXPECT_EQ(delivered, 0) << "not run on a worker";
  eventThread_.runPosted();
  EXPECT_EQ(delivered, 1);

  syncs.syncPaths({"two"}, [&](const std::vector<std::string>&) {
    syncs.syncPaths({"three"}, [&](const std::vector<std::string>&) { secondDone = true; });
  });
  syncs.finish();
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(disk_.synced, (std::multiset<std::string>{"one", "two", "three"}));
  // The deliveries posted meanwhile find nothing left to run.
  eventThread_.runPosted();
  EXPECT_EQ(delivered, 1);
}

TEST_F(ThreadedSyncs, AListingRunsOnAWorkerAndComesBackFilteredOrWithItsFailure) {
  asio_platform::ThreadedFileSyncs syncs(eventThread_, fileSystem_, 2);
  fileSystem_.listed = {"b.vrk", "x.dat", "a.vrk"};
  std::vector<std::string> names{"stale"};
  std::string failure = "stale";
  std::vector<std::string> missingNames{"stale"};
  std::string missingFailure;
  syncs.listFiles(
      "data/", [](const std::string& name) { return name.ends_with(".vrk"); },
      [&](std::vector<std::string> listed, const std::string& failed) {
        names = std::move(listed);
        failure = failed;
      });
  syncs.listFiles(
      "missing/", [](const std::string&) { return true; },
      [&](std::vector<std::string> listed, const std::string& failed) {
        missingNames = std::move(listed);
        missingFailure = failed;
      });
  syncs.finish();

  EXPECT_EQ(names, (std::vector<std::string>{"b.vrk", "a.vrk"}));
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(missingNames.empty());
  EXPECT_EQ(missingFailure, "cannot list folder missing/");
  EXPECT_EQ(disk_.threads.count(std::this_thread::get_id()), 0U) << "none on the event thread";
}

// A link waits for the file it opens: the open goes before the items of a
// batch that the workers are in the middle of, and comes back with its file.
TEST_F(ThreadedSyncs, AnOpenGoesBeforeTheRestOfABatchAlreadyRunning) {
  asio_platform::ThreadedFileSyncs syncs(eventThread_, fileSystem_, 1);
  disk_.slow = {"slow-1", "slow-2", "slow-3", "slow-4"};
  syncs.syncPaths({"slow-1", "slow-2", "slow-3", "slow-4"}, [](const std::vector<std::string>&) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the worker is in slow-1
  std::unique_ptr<OutputFile> opened;
  std::string failure = "stale";
  syncs.openForAppend("data/3_20240305140709.vrk",
                      [&](std::unique_ptr<OutputFile> file, const std::string& failed) {
                        opened = std::move(file);
                        failure = failed;
                      });
  syncs.finish();

  EXPECT_NE(opened, nullptr);
  EXPECT_EQ(failure, "");
  const auto at =
      std::find(disk_.order.begin(), disk_.order.end(), "open data/3_20240305140709.vrk");
  ASSERT_NE(at, disk_.order.end());
  EXPECT_LE(at - disk_.order.begin(), 1) << "the open waited for the batch";
  EXPECT_EQ(disk_.threads.count(std::this_thread::get_id()), 0U) << "none on the event thread";
}

TEST_F(ThreadedSyncs, AnEmptyBatchIsDoneAndThePoolEndsWithWorkStillWaiting) {
  bool emptyDone = false;
  {
    asio_platform::ThreadedFileSyncs syncs(eventThread_, fileSystem_, 1);
    syncs.syncPaths(
        {}, [&](const std::vector<std::string>& failures) { emptyDone = failures.empty(); });
    syncs.finish();
    disk_.slow = {"slow-1", "slow-2", "slow-3"};
    syncs.syncPaths({"slow-1", "slow-2", "slow-3"},
                    [](const std::vector<std::string>&) { ADD_FAILURE() << "ran after the end"; });
  }  // ends once the running sync is done, dropping the rest
  EXPECT_TRUE(emptyDone);
  EXPECT_LE(disk_.synced.size(), 1U);
  eventThread_.runPosted();
}

}  // namespace
}  // namespace drennik
