/*
 * Exercises Win32FileSystem on real files in a temporary folder whose path holds non-ASCII
 * letters. The fixture creates the folder through the class under test; the tests then open files
 * for appending, write, close, rename, delete and read them back, partly through the class and
 * partly through a separate stream or direct Win32 calls. Much of it concerns sharing: what a
 * second opening, another writer, a rename or a delete may do while a file is open. Failures are
 * expected as std::runtime_error, in several cases with a message that starts with the operation
 * and the path.
 */
#include "platform/win32/win32_file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "fakes/fake_platform.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {
namespace {

using testing::StartsWith;

// A program folder whose name holds letters beyond ASCII.
class Win32FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.str() + "\\Dr\xc3\xa9nnik \xe6\x97\xa5\xe6\x9c\xac";
    files_.createFolder(root_);
  }
  std::string path(const std::string& name) const { return root_ + "\\" + name; }
  std::string content(const std::string& name) {
    // Binary mode keeps CR LF, NUL and 0xFF bytes as they are on disk. A file that cannot be
    // opened also gives an empty string, so an empty result alone does not prove that the file
    // exists.
    std::ifstream in(std::filesystem::path(widen(path(name))), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  support::TempFolder folder_;
  std::string root_;
  Win32FileSystem files_;
};

TEST_F(Win32FileSystemTest, FoldersAndTheListOfTheirFiles) {
  EXPECT_TRUE(files_.folderExists(root_));
  EXPECT_FALSE(files_.folderExists(path("missing")));
  files_.createFolder(path("data"));
  EXPECT_THROW(files_.createFolder(path("data")), std::runtime_error);
  files_.openForAppend(path("data\\1_\xc3\xa4.vrk"))->close();
  files_.openForAppend(path("data\\2.dat"))->close();
  files_.createFolder(path("data\\sub"));
  EXPECT_FALSE(files_.folderExists(path("data\\2.dat")));
  auto names = files_.listFiles(path("data\\"));  // DataFolder ends with a separator
  // The order in which the names come is not relied on, so they are sorted before the comparison.
  // The folder sub must be absent from the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1_\xc3\xa4.vrk", "2.dat"}));
  EXPECT_EQ(files_.listFiles(path("data")).size(), 2U);
  EXPECT_THAT([&] { files_.listFiles(path("missing")); },
              testing::ThrowsMessage<std::runtime_error>(
                  StartsWith("cannot list folder " + path("missing") + ": ")));
}

TEST_F(Win32FileSystemTest, WritesAppendAcrossOpeningsAndCloseFlushes) {
  auto file = files_.openForAppend(path("3.vrk"));
  file->write("first\r\n");
  // The explicit length keeps the NUL; from the plain literal the string would end before it and
  // both bytes would be lost.
  file->write(std::string("\0\xff", 2));
  file->close();
  file->close();  // once closed, nothing more to do
  EXPECT_THROW(file->write("late"), std::runtime_error);
  auto again = files_.openForAppend(path("3.vrk"));
  again->write("second\r\n");
  again->close();
  // 7 bytes of the first line, 2 raw bytes and 8 of the second line make 17, so the second opening
  // added to the file and no line end was translated.
  EXPECT_EQ(content("3.vrk"), std::string("first\r\n\0\xffsecond\r\n", 17));
  EXPECT_EQ(files_.fileSize(path("3.vrk")), 17U);
}

TEST_F(Win32FileSystemTest, RenameNeverReplacesAnExistingFile) {
  auto file = files_.openForAppend(path("3.vrk"));
  file->write("tickets");
  file->close();
  files_.openForAppend(path("taken.dat"))->close();
  EXPECT_THAT([&] { files_.renameNoReplace(path("3.vrk"), path("taken.dat")); },
              testing::ThrowsMessage<std::runtime_error>(StartsWith(
                  "cannot rename " + path("3.vrk") + " to " + path("taken.dat") + ": ")));
  EXPECT_EQ(content("3.vrk"), "tickets");
  EXPECT_EQ(files_.fileSize(path("taken.dat")), 0U);
  files_.renameNoReplace(path("3.vrk"), path("3.dat"));
  EXPECT_EQ(content("3.dat"), "tickets");
  EXPECT_THROW(files_.fileSize(path("3.vrk")), std::runtime_error);
}

// What the finalisation asks before a rename and after all of them.
TEST_F(Win32FileSystemTest, SyncFlushesAClosedFileAndTakesTheFolderAsItIs) {
  auto file = files_.openForAppend(path("3.vrk"));
  file->write("tickets");
  file->close();
  EXPECT_NO_THROW(files_.syncPath(path("3.vrk")));
  EXPECT_NO_THROW(files_.syncPath(root_ + "\\"));
  EXPECT_THAT([&] { files_.syncPath(path("none.vrk")); },
              testing::ThrowsMessage<std::runtime_error>(
                  StartsWith("cannot open for sync " + path("none.vrk") + ": ")));
}

TEST_F(Win32FileSystemTest, AnOpenFileIsReadableButStaysUnderItsName) {
  auto file = files_.openForAppend(path("3.vrk"));
  file->write("record\r\n");
  // The record is read back before close(), so written bytes must not wait in a buffer of the
  // program.
  EXPECT_EQ(files_.readFile(path("3.vrk")), "record\r\n");
  // Windows refuses to delete or rename a file while a handle is open that does not share
  // deletion, so the name stays bound to the open file.
  EXPECT_FALSE(::DeleteFileW(widen(path("3.vrk")).c_str()));
  EXPECT_FALSE(::MoveFileExW(widen(path("3.vrk")).c_str(), widen(path("4.vrk")).c_str(), 0));
  EXPECT_TRUE(file->standsUnderItsName());
  file->close();
  EXPECT_FALSE(file->standsUnderItsName());
  EXPECT_THROW(files_.readFile(root_), std::runtime_error) << "a folder";
  EXPECT_THROW(files_.readFile(path("missing.ini")), std::runtime_error);
}

// What another program may do to an open file: read a ticket file, but
// neither write it; read and append to the log, each write at its end.
TEST_F(Win32FileSystemTest, ATicketFileTakesNoOtherWriterAndTheSharedLogTakesAppends) {
  // This opening itself allows others to read and write, so a refusal must come from the sharing
  // mode of the file already open. OPEN_EXISTING keeps it from creating the file.
  const auto otherWriter = [&](const std::string& name) {
    return ::CreateFileW(widen(path(name)).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  auto ticketFile = files_.openForAppend(path("3.vrk"));
  EXPECT_EQ(otherWriter("3.vrk"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_THROW(files_.openSharedForAppend(path("3.vrk")), std::runtime_error);

  auto log = files_.openSharedForAppend(path("drennik.log"));
  log->write("one\r\n");
  // The temporary Win32FileSystem is destroyed at the end of this statement while its file is used
  // further, so the file must work without it.
  auto secondInstance = Win32FileSystem().openSharedForAppend(path("drennik.log"));
  secondInstance->write("Service already running\r\n");
  secondInstance->close();
  HANDLE other = otherWriter("drennik.log");
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(other, "other\r\n", 7, &written, nullptr));
  ::CloseHandle(other);
  // This handle wrote before the two others did, yet its next write has to land after theirs and
  // not at the position it had reached.
  log->write("two\r\n");
  log->close();
  EXPECT_EQ(content("drennik.log"), "one\r\nService already running\r\nother\r\ntwo\r\n");
  ticketFile->close();
}

// A rotation lets go of the working file, which a worker then closes; a
// ticket in the same second opens the same name meanwhile.
TEST_F(Win32FileSystemTest, ANameReopenedBeforeTheWorkerClosesItsFileAppendsToThatFile) {
  auto rotated = files_.openForAppend(path("3_20240305140709.vrk"));
  rotated->write("one\r\n");
  auto reopened = files_.openForAppend(path("3_20240305140709.vrk"));
  reopened->write("two\r\n");
  // join() makes the close complete before the next write, so the order of events is fixed:
  // closing the first object on another thread must not end the second one's access.
  std::thread worker([&] { rotated->close(); });
  worker.join();
  reopened->write("three\r\n");
  EXPECT_TRUE(reopened->standsUnderItsName());
  // Still closed to other writers while the new file is open.
  EXPECT_EQ(::CreateFileW(widen(path("3_20240305140709.vrk")).c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  reopened->close();
  EXPECT_EQ(content("3_20240305140709.vrk"), "one\r\ntwo\r\nthree\r\n");
  // Both gone: the name opens as any other.
  files_.openForAppend(path("3_20240305140709.vrk"))->close();
}

TEST_F(Win32FileSystemTest, RenameReplacingTakesTheName) {
  auto log = files_.openForAppend(path("drennik.log"));
  log->write("new");
  log->close();
  files_.openForAppend(path("drennik.log.1"))->close();
  files_.renameReplacing(path("drennik.log"), path("drennik.log.1"));
  EXPECT_EQ(content("drennik.log.1"), "new");
  EXPECT_THROW(files_.renameReplacing(path("drennik.log"), path("x")), std::runtime_error);
}

TEST_F(Win32FileSystemTest, DeleteTakesReadOnlyFilesToo) {
  files_.openForAppend(path("plain"))->close();
  files_.openForAppend(path("locked"))->close();
  // DeleteFileW refuses a file with the read-only attribute, so a bare call would fail on this
  // one.
  ASSERT_TRUE(::SetFileAttributesW(widen(path("locked")).c_str(), FILE_ATTRIBUTE_READONLY));
  files_.deleteFile(path("plain"));
  files_.deleteFile(path("locked"));
  EXPECT_TRUE(files_.listFiles(root_).empty());
  EXPECT_THAT([&] { files_.deleteFile(path("plain")); },
              testing::ThrowsMessage<std::runtime_error>(StartsWith("cannot delete ")));
}

// What the start reads to tell a record cut short, while the file may be
// open for writing.
TEST_F(Win32FileSystemTest, ReadTailGivesTheLastBytesOfAFileOpenOrNot) {
  auto file = files_.openForAppend(path("3.vrk"));
  file->write("tickets\r\n");
  EXPECT_EQ(files_.readTail(path("3.vrk"), 2), "\r\n");
  // Asking for 100 bytes of a 9-byte file gives all 9 rather than an error, and the empty file
  // below gives an empty string; a missing one throws.
  EXPECT_EQ(files_.readTail(path("3.vrk"), 100), "tickets\r\n");
  file->close();
  files_.openForAppend(path("empty.vrk"))->close();
  EXPECT_EQ(files_.readTail(path("empty.vrk"), 1), "");
  EXPECT_THROW(files_.readTail(path("none"), 1), std::runtime_error);
}

TEST_F(Win32FileSystemTest, FailuresNameThePathAndTheSystemsCause) {
  const std::string missing = path("no-folder\\1.vrk");
  try {
    files_.openForAppend(missing);
    FAIL() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "cannot create " + missing + ": " + errorText(ERROR_PATH_NOT_FOUND));
  }
  EXPECT_EQ(errorText(ERROR_PATH_NOT_FOUND).back() == '.', false);
  // No system message is expected for this code, so the number itself is shown, in unsigned
  // decimal; as a signed 32-bit value it would read -536870911.
  EXPECT_EQ(errorText(0xE0000001UL), "error 3758096385");
}

}  // namespace
}  // namespace drennik::win32
