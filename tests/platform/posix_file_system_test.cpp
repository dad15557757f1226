/*
 * Exercises PosixFileSystem twice: on real files in a temporary folder, and on FaultySystemCalls,
 * which records the calls made and can make chosen ones fail. The first fixture looks at results
 * such as contents, modes and error texts. The second compares the journal of calls, so it also
 * pins the order of steps that the final state of the disk would not show. Tests prepare and
 * inspect files through TempFolder and std::filesystem, which bypass the code under test and stay
 * out of that journal.
 */
#include "platform/posix/posix_file_system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "fakes/fake_platform.h"
#include "fakes/faulty_system_calls.h"

namespace drennik {
namespace {

namespace fs = std::filesystem;
using support::TempFolder;

// The description of the failure of `action`, "" when it did not fail.
template <typename Action>
std::string failureOf(Action action) {
  // Only std::runtime_error is turned into text; another exception type passes through and fails
  // the test.
  try {
    action();
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  return "";
}

class PosixFileSystemTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }

  TempFolder folder_;
  posix::PosixFileSystem files_;
};

TEST_F(PosixFileSystemTest, WritesReachTheFileBeforeCloseAndAnExistingFileIsAppendedTo) {
  folder_.write("3_1.vrk", "old\r\n");
  auto out = files_.openForAppend(path("3_1.vrk"));
  out->write("new\r\n");
  // Read while the file is still open, so the text can be there only if write() handed it to the
  // kernel.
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
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
  // EFBIG and the code under test gets to handle it.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit goes down, so the process may raise it again without privileges.
  // "first\r\n" takes 7 of the 20 bytes, which leaves room for 13 of the 102 in the next record.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The failure is kept and checked later because the limit holds for the whole process, including
  // a file that test output may go to. Limit and signal handler are restored first.
  const std::string failure = failureOf([&] { out->write(std::string(100, 'x') + "\r\n"); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(failure.find("File too large"), std::string::npos) << failure;
  EXPECT_EQ(folder_.read("3_1.vrk"), "first\r\n");
  // The file must stay usable after the cut: the next record starts at byte 7, right behind the
  // first one, with no gap and no remains of the failed write.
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
  // A file exists under the name again, but it is not the open one, so a mere check for existence
  // would give the wrong answer here.
  folder_.write("data/3_1.vrk", "");  // another file under the name
  EXPECT_FALSE(out->standsUnderItsName());
  fs::remove(path("data/3_1.vrk"));
  // Putting the original file back makes the answer true again: it depends on the current state of
  // the folder and is not remembered from an earlier call.
  fs::rename(path("data/moved.vrk"), path("data/3_1.vrk"));
  EXPECT_TRUE(out->standsUnderItsName());
  fs::remove_all(path("data"));
  EXPECT_FALSE(out->standsUnderItsName());
  out->close();
  EXPECT_FALSE(out->standsUnderItsName());
}

TEST_F(PosixFileSystemTest, ReadsWholeFilesAndRenamesReplacing) {
  // At 200 KiB a read that stopped after a partial result would show up in the comparison.
  const std::string big(200 * 1024, 'b');
  folder_.write("big", big);
  EXPECT_EQ(files_.readFile(path("big")), big);
  // POSIX lets a folder be opened for reading and refuses the read itself, so this covers a
  // failure after a successful open.
  EXPECT_NE(failureOf([&] { files_.readFile(folder_.str()); }).find("Is a directory"),
            std::string::npos);
  EXPECT_NE(failureOf([&] { files_.readFile(path("none")); }).find(path("none")),
            std::string::npos);

  folder_.write("log.1", "old");
  files_.renameReplacing(path("big"), path("log.1"));
  EXPECT_EQ(folder_.read("log.1"), big);
  EXPECT_FALSE(fs::exists(path("big")));
}

// Tickets are personal data: whatever umask the program was started with,
// what it creates has no world bit and keeps the group's read.
TEST_F(PosixFileSystemTest, FilesAndFoldersGetTheirModesWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
    // The mask is written in decimal, so the folders are u0, u18, u23 and u63 for octal 0, 022,
    // 027 and 077.
    const std::string name = "u" + std::to_string(mask);
    // The umask belongs to the whole process, so the old one is put back before the checks.
    const mode_t old = ::umask(mask);
    files_.createFolder(path(name));
    files_.openForAppend(path(name + "/a.vrk"))->close();
    ::umask(old);
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::stat(path(name).c_str(), &folder), 0);
    ASSERT_EQ(::stat(path(name + "/a.vrk").c_str(), &file), 0);
    // Masking with 07777 drops the file type and keeps the special bits. The leading 2 is
    // set-group-ID, by which new files take the group of the folder. A plain mkdir under umask 077
    // would leave no group access.
    EXPECT_EQ(folder.st_mode & 07777, 02770U) << "umask " << mask;
    EXPECT_EQ(file.st_mode & 07777, 0640U) << "umask " << mask;
  }
}

// A file left world-readable (a run from a root shell by an older version)
// loses its world bits when the program opens it again.
TEST_F(PosixFileSystemTest, AnOwnFileWithWorldBitsLosesThemWhenOpenedAgain) {
  folder_.write("drennik.log", "old\n");
  ASSERT_EQ(::chmod(path("drennik.log").c_str(), 0644), 0);
  files_.openForAppend(path("drennik.log"))->close();
  // 0644 has to become 0640: the world's read goes, the group's read stays. The next check shows
  // that the old content survives.
  EXPECT_EQ(fs::status(path("drennik.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(folder_.read("drennik.log"), "old\n");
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
  // Both files must be left as they were, since the refusal comes before anything is moved.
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
  // link() fails when the new name exists, which gives this path the same guarantee without a
  // special rename flag.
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
  // Removing a name needs write access to the folder and not to the file, so the missing write bit
  // must not get in the way.
  files_.deleteFile(path("3_1.vrk"));
  EXPECT_FALSE(fs::exists(path("3_1.vrk")));
  // The file is gone by now, and deleting a missing file counts as a failure.
  EXPECT_NE(failureOf([&] { files_.deleteFile(path("3_1.vrk")); }), "");
}

TEST_F(PosixFileSystemTest, ListsRegularFilesOnly) {
  folder_.write("a.vrk", "x");
  folder_.write("b.dat", "");
  // A folder and a symbolic link both carry the .vrk ending, so a filter by name alone would list
  // them. The file inside the folder shows that the listing does not descend.
  fs::create_directory(path("sub.vrk"));
  folder_.write("sub.vrk/inner.vrk", "x");
  fs::create_symlink(path("a.vrk"), path("link.vrk"));
  auto names = files_.listFiles(folder_.str());
  // The order of folder entries is not defined, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.vrk", "b.dat"}));
  EXPECT_EQ(files_.fileSize(path("a.vrk")), 1U);
  EXPECT_EQ(files_.fileSize(path("b.dat")), 0U);
}

// Failures provoked by paths, not by permissions, so they hold for root too.
TEST_F(PosixFileSystemTest, FailuresNameThePath) {
  folder_.write("plain", "x");
  // A path below a regular file gives ENOTDIR for any user, where a test by permission bits would
  // pass for root.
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

  // A trailing slash is accepted both when creating the folder and when asking for it.
  files_.createFolder(path("data/"));
  EXPECT_TRUE(files_.folderExists(path("data/")));
}

TEST(PosixFileSystemLinks, ResolveLinksFollowsTheLastPartToWhatItNames) {
  support::TempFolder folder;
  posix::PosixFileSystem files;
  const std::string base = folder.str();
  std::filesystem::create_directory(folder.path() / "logs");
  std::filesystem::create_symlink("logs/a.log", folder.path() / "relative");
  // This one takes two steps: the absolute link leads to the relative one, whose target counts
  // from the folder that holds the link and not from the working directory.
  std::filesystem::create_symlink(base + "/relative", folder.path() / "absolute");
  // A link to itself has no end, so resolving it must throw and not run forever.
  std::filesystem::create_symlink("loop", folder.path() / "loop");
  EXPECT_EQ(files.resolveLinks(base + "/relative"), base + "/logs/a.log");  // dangling is fine
  EXPECT_EQ(files.resolveLinks(base + "/absolute"), base + "/logs/a.log");
  EXPECT_EQ(files.resolveLinks(base + "/plain.log"), base + "/plain.log");
  EXPECT_THROW(files.resolveLinks(base + "/loop"), std::runtime_error);
}

// The same file system on the fault-injecting calls, which journal the
// order of the calls that make a rename safe.
class RenameOrderTest : public testing::Test {
 protected:
  // With the root set, the journal shows paths relative to the temporary folder, which lets the
  // tests compare fixed strings such as "data/3_1.vrk".
  RenameOrderTest() {
    calls_.root = folder_.str();
    fs::create_directory(folder_.path() / "data");
    folder_.write("data/3_1.vrk", "tickets\r\n");
  }
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
  // The journal entries from index `from` on, used to skip calls a test has already checked or
  // does not care about.
  std::vector<std::string> tail(std::size_t from) const {
    return {calls_.journal.begin() + static_cast<std::ptrdiff_t>(from), calls_.journal.end()};
  }

  TempFolder folder_;
  // Declared before files_, which is built on it and so must be constructed later and destroyed
  // earlier.
  fakes::FaultySystemCalls calls_;
  posix::PosixFileSystem files_{calls_};
};

// The rename itself makes no sync: the finalisation syncs the files before
// and the folder after a whole pass of renames (its order is tested with
// the finalisation, tickets/finalisation_test).
TEST_F(RenameOrderTest, RenamesAloneAndSyncsFilesAndFoldersOnRequest) {
  files_.renameNoReplace(path("data/3_1.vrk"), path("data/3_1.dat"));
  EXPECT_EQ(calls_.journal,
            (std::vector<std::string>{"renameNoReplace data/3_1.vrk data/3_1.dat"}));
  EXPECT_EQ(folder_.read("data/3_1.dat"), "tickets\r\n");
  files_.syncPath(path("data/3_1.dat"));
  files_.syncPath(path("data/"));
  // tail(1) leaves out the rename checked above. File and folder take the same three calls, and
  // the close follows the fsync.
  EXPECT_EQ(tail(1), (std::vector<std::string>{"open data/3_1.dat", "fsync data/3_1.dat",
                                               "close data/3_1.dat", "open data/", "fsync data/",
                                               "close data/"}));
}

TEST_F(RenameOrderTest, AFailedSyncSaysWhichPathAndWhy) {
  calls_.inject({"fsync", "3_1.vrk", EIO});
  EXPECT_EQ(failureOf([&] { files_.syncPath(path("data/3_1.vrk")); }),
            "cannot sync " + path("data/3_1.vrk") + ": Input/output error");
  // Nothing is injected for this path: the open fails by itself, and the message names that step
  // and not the sync.
  EXPECT_EQ(failureOf([&] { files_.syncPath(path("data/none")); }),
            "cannot open for sync " + path("data/none") + ": No such file or directory");
}

// Adds an errno parameter to the fixture, so the fallback runs once for each error listed below.
class RenameFallbackTest : public RenameOrderTest, public testing::WithParamInterface<int> {};

// Where renameat2 has no RENAME_NOREPLACE, link and unlink do the rename,
// still never replacing.
TEST_P(RenameFallbackTest, LinksAndUnlinksWhenTheNoReplaceRenameIsMissing) {
  // kAlways keeps the failure in place for the second rename of this test, which therefore takes
  // the fallback as well.
  calls_.inject({"renameNoReplace", "", GetParam(), 0, fakes::FaultySystemCalls::kAlways});
  files_.renameNoReplace(path("data/3_1.vrk"), path("data/3_1.dat"));
  EXPECT_EQ(calls_.journal,
            (std::vector<std::string>{"renameNoReplace data/3_1.vrk data/3_1.dat failed",
                                      "link data/3_1.vrk data/3_1.dat", "unlink data/3_1.vrk"}));
  EXPECT_FALSE(fs::exists(path("data/3_1.vrk")));
  EXPECT_EQ(folder_.read("data/3_1.dat"), "tickets\r\n");

  folder_.write("data/3_1.vrk", "second");
  // The new name is taken now, so link() refuses and the old name must not be unlinked; otherwise
  // "second" would be lost.
  EXPECT_THROW(files_.renameNoReplace(path("data/3_1.vrk"), path("data/3_1.dat")),
               std::runtime_error);
  EXPECT_EQ(folder_.read("data/3_1.dat"), "tickets\r\n");
  EXPECT_EQ(folder_.read("data/3_1.vrk"), "second");
}

INSTANTIATE_TEST_SUITE_P(Errors, RenameFallbackTest, testing::Values(EINVAL, EXDEV, ENOSYS),
                         [](const testing::TestParamInfo<int>& info) {
                           // GoogleTest needs unique names of letters, digits and underscores
                           // here; without this function the cases would be numbered.
                           return std::string(info.param == EINVAL  ? "EINVAL"
                                              : info.param == EXDEV ? "EXDEV"
                                                                    : "ENOSYS");
                         });

TEST_F(RenameOrderTest, AFallbackThatCannotRemoveTheOldNameTakesTheNewOneBack) {
  calls_.inject({"renameNoReplace", "", EINVAL});
  // The link succeeds and the unlink of the old name fails, which leaves the file under two names
  // for a moment.
  calls_.inject({"unlink", "3_1.vrk", EIO});
  const std::string failure = [&] {
    try {
      files_.renameNoReplace(path("data/3_1.vrk"), path("data/3_1.dat"));
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string();
  }();
  EXPECT_EQ(failure, "cannot remove the old name " + path("data/3_1.vrk") + ": Input/output error");
  // The last unlink removes the new name again, so the caller that gets the exception finds the
  // state from before the call.
  EXPECT_EQ(tail(1),
            (std::vector<std::string>{"link data/3_1.vrk data/3_1.dat",
                                      "unlink data/3_1.vrk failed", "unlink data/3_1.dat"}));
  EXPECT_EQ(folder_.read("data/3_1.vrk"), "tickets\r\n");
  EXPECT_FALSE(fs::exists(path("data/3_1.dat")));
}

TEST_F(RenameOrderTest, AShortWriteThenAFullDiskIsCutBackToTheRecordBefore) {
  auto out = files_.openForAppend(path("data/3_1.vrk"));
  // The first write takes 4 bytes and the next one meets ENOSPC. Of the 15 bytes in the record 11
  // are left, which is the count in the failed entry.
  calls_.inject({"write", "3_1.vrk", ENOSPC, 0, 1, 4});
  const auto before = calls_.journal.size();
  EXPECT_THROW(out->write("half a record\r\n"), std::runtime_error);
  // The file held 9 bytes, "tickets\r\n", and 13 after the short write; the truncate goes back to
  // 9.
  EXPECT_EQ(tail(before),
            (std::vector<std::string>{"write data/3_1.vrk 4", "write data/3_1.vrk 11 failed",
                                      "ftruncate data/3_1.vrk 9"}));
  EXPECT_EQ(folder_.read("data/3_1.vrk"), "tickets\r\n");
  out->write("whole\r\n");
  EXPECT_EQ(folder_.read("data/3_1.vrk"), "tickets\r\nwhole\r\n");
}

// A flood's writes start their writeback every few MiB, from where the last
// start left off; a paced file's small writes start none; a start that
// fails costs the write nothing.
TEST_F(RenameOrderTest, AFloodStartsTheWritebackOfEachFewMebibytesItWrote) {
  auto out = files_.openForAppend(path("data/3_1.vrk"));
  // One chunk is 1 MiB. The fourth brings the unstarted part to 4194304 bytes and the eighth does
  // so again, so the second start lies at 9 + 4194304 = 4194313. The ninth chunk and the 7 small
  // bytes stay below that amount and start nothing.
  const std::string chunk(1U << 20, 'x');
  for (int write = 0; write < 9; ++write) out->write(chunk);
  out->write("small\r\n");
  std::vector<std::string> started;
  for (const auto& line : calls_.journal) {
    if (line.starts_with("startWriteback")) started.push_back(line);
  }
  // The file held 9 bytes before.
  EXPECT_EQ(started, (std::vector<std::string>{"startWriteback data/3_1.vrk 9 4194304",
                                               "startWriteback data/3_1.vrk 4194313 4194304"}));

  // About 1 MiB is still unstarted, so the four chunks below pass the 4 MiB mark once more and run
  // into this error.
  calls_.inject({"startWriteback", "3_1.vrk", EIO});
  for (int write = 0; write < 4; ++write) out->write(chunk);
  // The 9 old bytes, 13 chunks and the 7 bytes of "small\r\n" are all there, so the failed start
  // neither threw nor cut anything off.
  EXPECT_EQ(fs::file_size(path("data/3_1.vrk")), 9 + 13 * chunk.size() + 7);
}

TEST_F(RenameOrderTest, ReadsTheTailOfAFile) {
  EXPECT_EQ(files_.readTail(path("data/3_1.vrk"), 1), "\n");
  // Asking for more than the file holds gives the whole file, and an empty file gives an empty
  // string; only a missing file is an error.
  EXPECT_EQ(files_.readTail(path("data/3_1.vrk"), 100), "tickets\r\n");
  folder_.write("data/empty.vrk", "");
  EXPECT_EQ(files_.readTail(path("data/empty.vrk"), 1), "");
  EXPECT_THROW(files_.readTail(path("data/none"), 1), std::runtime_error);
}

}  // namespace
}  // namespace drennik
