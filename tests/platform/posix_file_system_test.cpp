#include "platform/posix/posix_file_system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "fakes/fake_platform.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;
using fakes::TempFolder;

class PosixFileSystemTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }

  // The description of the failure of `action`, "" when it did not fail.
  template <typename Action>
  static std::string failureOf(Action action) {
    try {
      action();
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
    return "";
  }

  TempFolder folder_;
  posix::PosixFileSystem files_;
};

TEST_F(PosixFileSystemTest, WritesReachTheFileBeforeCloseAndAnExistingFileIsAppendedTo) {
  folder_.write("3_1.vrk", "old\r\n");
  auto out = files_.openForAppend(path("3_1.vrk"));
  out->write("new\r\n");
  EXPECT_EQ(folder_.read("3_1.vrk"), "old\r\nnew\r\n");  // no user-space buffer
  out->write("");
  out->close();
  out->close();  // a second close does nothing
  EXPECT_EQ(folder_.read("3_1.vrk"), "old\r\nnew\r\n");
  EXPECT_NE(failureOf([&] { out->write("late"); }), "");
}

// A file-size limit makes the kernel take only part of a write and refuse
// the rest, as a disk that fills up mid-write does.
TEST_F(PosixFileSystemTest, AWriteThatFailsPartWayIsCutBackToTheRecordBefore) {
  auto out = files_.openForAppend(path("3_1.vrk"));
  out->write("first\r\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string failure = failureOf([&] { out->write(std::string(100, 'x') + "\r\n"); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(failure.find("File too large"), std::string::npos) << failure;
  EXPECT_EQ(folder_.read("3_1.vrk"), "first\r\n");
  out->write("second\r\n");
  out->close();
  EXPECT_EQ(folder_.read("3_1.vrk"), "first\r\nsecond\r\n");
}

TEST_F(PosixFileSystemTest, AnOpenFileKnowsWhenItsNameNoLongerLeadsToIt) {
  fs::create_directory(path("data"));
  auto out = files_.openForAppend(path("data/3_1.vrk"));
  EXPECT_TRUE(out->standsUnderItsName());
  fs::rename(path("data/3_1.vrk"), path("data/moved.vrk"));
  EXPECT_FALSE(out->standsUnderItsName());
  folder_.write("data/3_1.vrk", "");  // another file under the name
  EXPECT_FALSE(out->standsUnderItsName());
  fs::remove(path("data/3_1.vrk"));
  fs::rename(path("data/moved.vrk"), path("data/3_1.vrk"));
  EXPECT_TRUE(out->standsUnderItsName());
  fs::remove_all(path("data"));
  EXPECT_FALSE(out->standsUnderItsName());
  out->close();
  EXPECT_FALSE(out->standsUnderItsName());
}

TEST_F(PosixFileSystemTest, ReadsWholeFilesAndRenamesReplacing) {
  const std::string big(200 * 1024, 'b');
  folder_.write("big", big);
  EXPECT_EQ(files_.readFile(path("big")), big);
  EXPECT_NE(failureOf([&] { files_.readFile(folder_.str()); }).find("Is a directory"),
            std::string::npos);
  EXPECT_NE(failureOf([&] { files_.readFile(path("none")); }).find(path("none")),
            std::string::npos);

  folder_.write("log.1", "old");
  files_.renameReplacing(path("big"), path("log.1"));
  EXPECT_EQ(folder_.read("log.1"), big);
  EXPECT_FALSE(fs::exists(path("big")));
}

TEST_F(PosixFileSystemTest, CreatesFilesWithMode0644) {
  const mode_t old = ::umask(022);
  files_.openForAppend(path("a.vrk"))->close();
  ::umask(old);
  EXPECT_EQ(fs::status(path("a.vrk")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(PosixFileSystemTest, OpenInAMissingFolderNamesThePathAndTheCause) {
  const std::string missing = path("gone/3_1.vrk");
  EXPECT_EQ(failureOf([&] { files_.openForAppend(missing); }),
            "cannot create " + missing + ": No such file or directory");
}

TEST_F(PosixFileSystemTest, RenameNeverReplaces) {
  folder_.write("3_1.vrk", "second");
  folder_.write("3_1.dat", "first");
  const std::string failure =
      failureOf([&] { files_.renameNoReplace(path("3_1.vrk"), path("3_1.dat")); });
  EXPECT_NE(failure.find("File exists"), std::string::npos) << failure;
  EXPECT_EQ(folder_.read("3_1.vrk"), "second");
  EXPECT_EQ(folder_.read("3_1.dat"), "first");

  fs::remove(path("3_1.dat"));
  files_.renameNoReplace(path("3_1.vrk"), path("3_1.dat"));
  EXPECT_FALSE(fs::exists(path("3_1.vrk")));
  EXPECT_EQ(folder_.read("3_1.dat"), "second");
}

TEST_F(PosixFileSystemTest, RenameByLinkNeverReplacesEither) {
  folder_.write("3_1.vrk", "second");
  folder_.write("3_1.dat", "first");
  EXPECT_NE(failureOf([&] { posix::renameByLink(path("3_1.vrk"), path("3_1.dat")); }), "");
  EXPECT_EQ(folder_.read("3_1.vrk"), "second");
  EXPECT_EQ(folder_.read("3_1.dat"), "first");

  posix::renameByLink(path("3_1.vrk"), path("3_2.dat"));
  EXPECT_FALSE(fs::exists(path("3_1.vrk")));
  EXPECT_EQ(folder_.read("3_2.dat"), "second");
}

TEST_F(PosixFileSystemTest, RenameOfAMissingFileNamesIt) {
  const std::string failure =
      failureOf([&] { files_.renameNoReplace(path("none.vrk"), path("none.dat")); });
  EXPECT_NE(failure.find(path("none.vrk")), std::string::npos) << failure;
}

TEST_F(PosixFileSystemTest, DeletesAReadOnlyFile) {
  folder_.write("3_1.vrk", "");
  fs::permissions(path("3_1.vrk"), fs::perms::owner_read | fs::perms::group_read);
  files_.deleteFile(path("3_1.vrk"));
  EXPECT_FALSE(fs::exists(path("3_1.vrk")));
  EXPECT_NE(failureOf([&] { files_.deleteFile(path("3_1.vrk")); }), "");
}

TEST_F(PosixFileSystemTest, ListsRegularFilesOnly) {
  folder_.write("a.vrk", "x");
  folder_.write("b.dat", "");
  fs::create_directory(path("sub.vrk"));
  folder_.write("sub.vrk/inner.vrk", "x");
  fs::create_symlink(path("a.vrk"), path("link.vrk"));
  auto names = files_.listFiles(folder_.str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.vrk", "b.dat"}));
  EXPECT_EQ(files_.fileSize(path("a.vrk")), 1U);
  EXPECT_EQ(files_.fileSize(path("b.dat")), 0U);
}

// Failures provoked by paths, not by permissions, so they hold for root too.
TEST_F(PosixFileSystemTest, FailuresNameThePath) {
  folder_.write("plain", "x");
  const std::string underFile = path("plain/data");
  EXPECT_FALSE(files_.folderExists(underFile));
  EXPECT_FALSE(files_.folderExists(path("plain")));
  EXPECT_FALSE(files_.folderExists(path("missing")));
  EXPECT_TRUE(files_.folderExists(folder_.str()));
  EXPECT_EQ(failureOf([&] { files_.createFolder(underFile); }),
            "cannot create folder " + underFile + ": Not a directory");
  EXPECT_EQ(failureOf([&] { files_.listFiles(path("missing")); }),
            "cannot list folder " + path("missing") + ": No such file or directory");
  EXPECT_NE(failureOf([&] { files_.fileSize(path("missing")); }).find(path("missing")),
            std::string::npos);

  files_.createFolder(path("data/"));
  EXPECT_TRUE(files_.folderExists(path("data/")));
}

TEST(PosixFileSystemLinks, ResolveLinksFollowsTheLastPartToWhatItNames) {
  fakes::TempFolder folder;
  posix::PosixFileSystem files;
  const std::string base = folder.str();
  std::filesystem::create_directory(folder.path() / "logs");
  std::filesystem::create_symlink("logs/a.log", folder.path() / "relative");
  std::filesystem::create_symlink(base + "/relative", folder.path() / "absolute");
  std::filesystem::create_symlink("loop", folder.path() / "loop");
  EXPECT_EQ(files.resolveLinks(base + "/relative"), base + "/logs/a.log");  // dangling is fine
  EXPECT_EQ(files.resolveLinks(base + "/absolute"), base + "/logs/a.log");
  EXPECT_EQ(files.resolveLinks(base + "/plain.log"), base + "/plain.log");
  EXPECT_THROW(files.resolveLinks(base + "/loop"), std::runtime_error);
}

}  // namespace
}  // namespace drennik
