/*
 * Runs InotifyFolderWatch against a real temporary folder and checks which changes reach its
 * callback. The fixture starts the watch before a test body runs, and its callback adds up what it
 * gets in names_, wholeFolder_ and batches_. Callbacks arrive through the loop of io_, which the
 * test itself drives, so a test changes the folder first and then runs the loop until a condition
 * holds or a span ends.
 */
#include "platform/posix/inotify_folder_watch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_thread.h"
#include "support/run_until.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InotifyFolderWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder());
    watch_.watch(folder().string(), [this](const FolderChange& change) {
      for (const auto& name : change.names) names_.push_back(name);
      wholeFolder_ = wholeFolder_ || change.wholeFolder;
      ++batches_;
    });
  }

  fs::path folder() const { return temp_.path() / "data"; }
  bool runUntil(const std::function<bool()>& done) { return support::runUntil(io_, done); }
  void runFor(std::chrono::milliseconds span) {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    if (io_.stopped()) io_.restart();
    io_.run_for(span);
  }

  support::TempFolder temp_;
  asio::io_context io_{1};
  asio_platform::AsioEventThread thread_{io_};
  // Declared after io_ and thread_, so it is destroyed before the two objects it was built on.
  posix::InotifyFolderWatch watch_{thread_};
  std::vector<std::string> names_;
  bool wholeFolder_ = false;
  int batches_ = 0;
};

TEST_F(InotifyFolderWatchTest, ReportsNamesThatLeaveOrAreReplacedButNotNewFiles) {
  temp_.write("data/1_1.vrk", "a");
  temp_.write("data/2_1.vrk", "b");
  temp_.write("data/3_1.vrk", "c");
  temp_.write("outside.vrk", "d");
  // Silence gives no condition to wait for, so the loop gets a fixed span in which an unwanted
  // batch could show up.
  runFor(100ms);
  EXPECT_EQ(batches_, 0) << "creating and writing files takes no name away";

  fs::remove(folder() / "1_1.vrk");
  fs::rename(folder() / "2_1.vrk", temp_.path() / "moved.vrk");
  fs::rename(temp_.path() / "outside.vrk", folder() / "3_1.vrk");  // over an existing name
  // The wait counts names and not batches, so it holds however the three names are grouped.
  ASSERT_TRUE(runUntil([&] { return names_.size() >= 3; }));
  EXPECT_EQ(names_, (std::vector<std::string>{"1_1.vrk", "2_1.vrk", "3_1.vrk"}));
  EXPECT_FALSE(wholeFolder_);
}

TEST_F(InotifyFolderWatchTest, ReportsTheWholeFolderWhenItGoesAndWatchesTheNewOneAgain) {
  fs::rename(folder(), temp_.path() / "data.old");
  ASSERT_TRUE(runUntil([&] { return wholeFolder_; }));

  fs::create_directory(folder());
  // The rename above set this flag; left set, the last wait of this test would pass at once.
  wholeFolder_ = false;
  watch_.watch(folder().string(), [this](const FolderChange& change) {
    wholeFolder_ = wholeFolder_ || change.wholeFolder;
    // The prefix shows that a name came through this second callback and not through the one from
    // SetUp.
    for (const auto& name : change.names) names_.push_back("again " + name);
  });
  temp_.write("data/1_1.vrk", "a");
  fs::remove(folder() / "1_1.vrk");
  fs::remove_all(temp_.path() / "data.old");  // the old folder is watched no more
  ASSERT_TRUE(runUntil([&] { return !names_.empty(); }));
  fs::remove_all(folder());
  ASSERT_TRUE(runUntil([&] { return wholeFolder_; }));
  EXPECT_EQ(names_, std::vector<std::string>{"again 1_1.vrk"});
}

TEST_F(InotifyFolderWatchTest, RaisesNothingOnceStoppedAndRefusesAMissingFolder) {
  watch_.stop();
  temp_.write("data/1_1.vrk", "a");
  fs::remove(folder() / "1_1.vrk");
  runFor(100ms);
  EXPECT_EQ(batches_, 0);
  const std::string missing = (temp_.path() / "none").string();
  try {
    watch_.watch(missing, [](const FolderChange&) {});
    // Reached only when watch() returns normally; a throw goes straight to the check of its
    // message.
    ADD_FAILURE() << "watched a missing folder";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "cannot watch folder " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace drennik
