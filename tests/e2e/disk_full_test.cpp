// The real collector against the simulator with a small file system under
// data/ that fills up mid-stream and frees again: every byte the PBX sent
// ends up in the final files, once and in order, and none waits in the
// collector's memory meanwhile. Needs root and tmpfs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"

namespace drennik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::countOf;
using e2e::waitFor;

// 16 MB: more than the reserve and the kernel's buffers on loopback take
// together.
constexpr std::size_t kTickets = 200000;
constexpr std::size_t kTicketSize = 80;  // the simulator's default
// The proceed answer and INIT_RSP come before the tickets.
constexpr std::size_t kHandshakeBytes = 3 + 5;

// A tmpfs mounted over a folder for the life of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      failure_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (failure_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::uint64_t freeBytes() const {
    struct statvfs info {};
    ::statvfs(where_.c_str(), &info);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

 private:
  fs::path where_;
  std::string failure_;
};

std::string withoutCrLf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 2, "\r\n") == 0) {
      ++at;
      continue;
    }
    out += text[at];
  }
  return out;
}

TEST(DiskFull, TheTicketsOfAFullDiskGoIntoTheReserveWhileThePbxKeepsTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs under data/ needs root";
  e2e::ProgramFolder folder;
  SmallFileSystem disk(folder.dataFolder(), "32m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.failure();

  e2e::Simulator sim({"--tickets", std::to_string(kTickets), "--rate", "0"});
  // Rotation at ticks 32 and 64, inactivity sweeps at 31 and 62: both come
  // while the disk is full.
  folder.writeIni(e2e::iniText(
      "connection_interval=30\nfile_interval=32\ntimeout_interval=30\ndisk_reserve_mb=4\n",
      {sim.port()}));
  e2e::Process collector = folder.start({"--debug"});
  ASSERT_TRUE(collector.started());
  // The file is created before its blocks are taken: its size, not its
  // name, says the reserve is made.
  const auto reserveSize = [&] {
    std::error_code missing;
    const auto size = fs::file_size(folder.dataFolder() / kReserveFileName, missing);
    return missing ? 0 : size;
  };
  ASSERT_TRUE(waitFor([&] { return reserveSize() == 4U << 20; })) << folder.log();
  // Room for about 3,000 tickets beside the reserve.
  const fs::path ballast = folder.dataFolder() / "ballast";
  {
    std::ofstream out(ballast, std::ios::binary);
    out << std::string(disk.freeBytes() - 256 * 1024, 'b');
  }
  ASSERT_LT(disk.freeBytes(), 300U * 1024);

  ASSERT_TRUE(waitFor([&] { return folder.logHas("Connection established: "); }, 45s))
      << folder.log();
  ASSERT_TRUE(waitFor([&] { return folder.logHas("tickets are written into the disk reserve"); }))
      << folder.log();
  std::this_thread::sleep_for(34s);  // past the rotation at 64 and the sweep at 62
  EXPECT_FALSE(folder.dataFiles(".dat").empty()) << "what was written is finalised";
  EXPECT_EQ(countOf(sim.events(), "accepted"), 1U) << "the paused link stays open";
  const std::size_t sentWhileFull = sim.sent().size();
  EXPECT_LT(sentWhileFull, kTickets * kTicketSize) << "the simulator waits on TCP";

  fs::remove(ballast);
  const auto stored = [&] { return withoutCrLf(folder.joinedDataFiles("")).size(); };
  ASSERT_TRUE(waitFor([&] { return stored() == kTickets * kTicketSize; }, 60s)) << stored() << "\n"
                                                                                << folder.log();
  EXPECT_EQ(reserveSize(), 4U << 20) << "made whole again before reading resumed";
  collector.signal(SIGTERM);
  EXPECT_EQ(collector.exitCode(), 0) << folder.log();
  sim.stop();

  const std::string sent = sim.sent();
  ASSERT_EQ(sent.size(), kHandshakeBytes + kTickets * kTicketSize);
  EXPECT_TRUE(folder.dataFiles(".vrk").empty());
  const std::string files = folder.joinedDataFiles(".dat");
  EXPECT_TRUE(withoutCrLf(files) == sent.substr(kHandshakeBytes))
      << withoutCrLf(files).size() << " bytes stored of " << sent.size() - kHandshakeBytes;
  EXPECT_TRUE(files.ends_with("\r\n"));
  const std::string log = folder.log();
  EXPECT_EQ(countOf(log, "tickets are written into the disk reserve"), 1U) << log;
  EXPECT_EQ(countOf(log, "has room again"), 1U) << log;
  EXPECT_EQ(countOf(log, "holds the chunk"), 0U) << log;
  EXPECT_EQ(countOf(log, "Procedure: "), 0U) << log;
  std::cout << "sent while the disk was full: " << sentWhileFull << " of " << sent.size()
            << " bytes; " << folder.dataFiles(".dat").size() << " final files\n";
}

}  // namespace
}  // namespace drennik
