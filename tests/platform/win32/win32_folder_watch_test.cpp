#include "platform/win32/win32_folder_watch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "fakes/fake_platform.h"
#include "platform/asio/asio_event_thread.h"
#include "platform/win32/win32_text.h"
#include "support/run_until.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::set<std::string>;

class Win32FolderWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder());
    watchFolder("");
  }

  // Watches the data folder; every name raised goes to names_ after `tag`.
  void watchFolder(const std::string& tag) {
    watch_.watch(folder().string() + "\\", [this, tag](const FolderChange& change) {
      for (const auto& name : change.names) names_.insert(tag + name);
      wholeFolder_ = wholeFolder_ || change.wholeFolder;
      ++batches_;
    });
  }

  fs::path folder() const { return temp_.path() / "data"; }
  bool runUntil(const std::function<bool()>& done) { return support::runUntil(io_, done); }
  // Waits `span`, then raises what the watch posted meanwhile.
  void runFor(std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
    io_.restart();
    io_.poll();
  }
  void forget() {
    names_.clear();
    wholeFolder_ = false;
    batches_ = 0;
  }

  support::TempFolder temp_;
  asio::io_context io_{1};
  asio_platform::AsioEventThread thread_{io_};
  win32::Win32FolderWatch watch_{thread_};
  Names names_;
  bool wholeFolder_ = false;
  int batches_ = 0;
};

// Wine 8 reads no changes below the folder a read is made on (its
// bWatchSubtree is not carried out); Windows does.
bool readsBelowTheFolder() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

// A new file is named too: Windows tells a file moved in, which may take an
// existing name, from a new one no better than by its name.
TEST_F(Win32FolderWatchTest, ReportsNamesThatLeaveOrAreReplaced) {
  if (!readsBelowTheFolder()) GTEST_SKIP() << "no changes below the folder read under Wine";
  temp_.write("data/1_1.vrk", "a");
  temp_.write("data/2_1.vrk", "b");
  temp_.write("data/3_1.vrk", "c");
  temp_.write("outside.vrk", "d");
  ASSERT_TRUE(runUntil([&] { return names_.size() >= 3; }));
  forget();

  fs::remove(folder() / "1_1.vrk");
  fs::rename(folder() / "2_1.vrk", temp_.path() / "moved.vrk");
  fs::rename(temp_.path() / "outside.vrk", folder() / "3_1.vrk");  // over an existing name
  ASSERT_TRUE(runUntil([&] { return names_.size() >= 3; })) << names_.size();
  EXPECT_EQ(names_, (Names{"1_1.vrk", "2_1.vrk", "3_1.vrk"}));
  EXPECT_FALSE(wholeFolder_);
}

// The folder itself, moved, replaced or removed: changes of the parent,
// which Wine reads too. Files come and go in the parent meanwhile.
TEST_F(Win32FolderWatchTest, ReportsTheWholeFolderWhenItGoesAndWatchesTheNewOneAgain) {
  temp_.write("drennik.log", "beside the folder");
  fs::rename(temp_.path() / "drennik.log", temp_.path() / "drennik.log.1");
  fs::create_directory(temp_.path() / "other");
  runFor(200ms);
  EXPECT_EQ(batches_, 0) << "changes beside the folder are none of its own";

  fs::rename(folder(), temp_.path() / "data.old");
  ASSERT_TRUE(runUntil([&] { return wholeFolder_; }));
  EXPECT_EQ(names_, Names{});

  fs::create_directory(folder());  // replaced: the new folder is watched anew
  forget();
  watchFolder("again ");
  fs::remove_all(temp_.path() / "data.old");  // the old folder is watched no more
  runFor(200ms);
  EXPECT_EQ(batches_, 0);
  fs::remove_all(folder());
  ASSERT_TRUE(runUntil([&] { return wholeFolder_; }));
}

TEST_F(Win32FolderWatchTest, RaisesNothingOnceStoppedAndRefusesAMissingFolder) {
  watch_.stop();
  temp_.write("data/1_1.vrk", "a");
  fs::remove(folder() / "1_1.vrk");
  fs::remove_all(folder());
  runFor(200ms);
  EXPECT_EQ(batches_, 0);
  const std::string missing = (temp_.path() / "none").string();
  try {
    watch_.watch(missing, [](const FolderChange&) {});
    ADD_FAILURE() << "watched a missing folder";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "cannot watch folder " + missing + ": " + win32::errorText(ERROR_FILE_NOT_FOUND));
  }
}

}  // namespace
}  // namespace drennik
