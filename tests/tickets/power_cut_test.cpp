// A power cut at any step of a rotation or of the finalisation at the
// start: what no sync made durable is lost, or a part of it stays, cut
// anywhere. The restart finds only whole records in the final files (a
// torn last one completed), every finalised ticket still there, and its own
// pass finishes what the cut left.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/power_cut_file_system.h"
#include "service/tcp_client_svc.h"

namespace drennik {
namespace {

constexpr const char* kIni =
    "[TCP Service]\nconnection_interval=600\nfile_interval=600\ntimeout_interval=600\n"
    "disk_reserve_mb=0\n1=pbx-1\n2=pbx-2\n";

enum class Cut { kInARotation, kInTheStartPass };

// Either run takes six steps, 0 to 5: the table's last rows cut nothing, and
// the last fails when a step is added that the table does not reach.
constexpr int kSteps = 7;

using Unsynced = fakes::PowerCutFileSystem::Unsynced;

struct PowerCutCase {
  Cut when;
  Unsynced unsynced;
  int step;
};

void PrintTo(const PowerCutCase& row, std::ostream* out) {
  *out << (row.when == Cut::kInARotation ? "rotation" : "start pass") << ", unsynced data "
       << (row.unsynced == Unsynced::kLost ? "lost" : "half kept") << ", step " << row.step;
}

class PowerCut : public testing::TestWithParam<PowerCutCase> {
 protected:
  void SetUp() override {
    auto files = std::make_unique<fakes::PowerCutFileSystem>(std::move(fake_.files),
                                                             fake_.folder.str() + "/data/");
    files_ = files.get();
    fake_.files = std::move(files);
    fake_.writeIni(kIni);
    fake_.process.arguments = "--debug";
  }
  void start() {
    svc_ = std::make_unique<TCPClientSvc>(fake_.view());
    svc_->Form_Load();
    ASSERT_TRUE(svc_->loaded()) << fake_.logText();
    for (const std::int16_t link : {1, 2}) {
      fake_.sockets.at(link).currentState = SocketState::kConnected;
    }
  }
  void chunk(std::int16_t link, const std::string& ticket) {
    fake_.sockets.at(link).pending = ticket;
    svc_->DataArrival(link);
  }
  // The restart after the cut: the folder as the disk kept it.
  void restart() {
    svc_.reset();
    files_->restore();
    start();
  }
  fakes::FakePlatform fake_;
  fakes::PowerCutFileSystem* files_ = nullptr;
  std::unique_ptr<TCPClientSvc> svc_;
};

// The records of a file's content; `whole` false when it ends in a part.
std::vector<std::string> recordsOf(std::string content, bool& whole) {
  std::vector<std::string> records;
  for (std::size_t end = 0; (end = content.find("\r\n")) != std::string::npos;) {
    records.push_back(content.substr(0, end));
    content.erase(0, end + 2);
  }
  whole = content.empty();
  return records;
}

TEST_P(PowerCut, TheRestartFindsWholeRecordsEveryFinalisedTicketAndNoWorkingFileLeft) {
  const PowerCutCase row = GetParam();
  files_->setUnsynced(row.unsynced);
  std::vector<std::string> sent;
  if (row.when == Cut::kInARotation) {
    start();
    chunk(1, "A1");
    chunk(2, "A2");
    svc_->CloseFiles();
    fake_.clock.now.second = 10;
    chunk(1, "B1");
    chunk(2, "B22");
    chunk(2, "B333");
    sent = {"A1", "A2", "B1", "B22", "B333"};
    files_->cutAtStep(files_->steps() + static_cast<std::uint64_t>(row.step));
    svc_->CloseFiles();
  } else {
    // Left by an earlier run, durable: one empty, one with records; the
    // start finalises them.
    std::filesystem::create_directory(fake_.folder.path() / "data");
    fake_.folder.write("data/1_20240101000000.vrk", "");
    fake_.folder.write("data/2_20240101000000.vrk", "L1\r\nL2\r\n");
    start();
    // And the working files of a run that ended without closing them: the
    // new ones with neither their data nor their names durable yet, and
    // one whose name and first record were, which link 1 appends to.
    fake_.folder.write("data/1_20240305140709.vrk", "L0\r\n");
    chunk(1, "A1");
    chunk(2, "A22");
    chunk(2, "A333");
    chunk(1, "A4444");
    svc_.reset();
    sent = {"L0", "L1", "L2", "A1", "A22", "A333", "A4444"};
    files_->cutAtStep(files_->steps() + static_cast<std::uint64_t>(row.step));
    start();
  }
  const bool cut = files_->cut();
  if (row.step == kSteps) {
    EXPECT_FALSE(cut) << "the table stops short of the last step";
  }
  std::vector<std::string> finalised;
  for (const auto& [name, content] : files_->seenAtFolderSync()) {
    bool whole = false;
    if (!name.ends_with(".dat")) continue;
    for (std::string& ticket : recordsOf(content, whole)) finalised.push_back(std::move(ticket));
  }

  restart();
  std::multiset<std::string> found;
  for (const std::string& name : fake_.files->listFiles(fake_.folder.str() + "/data/")) {
    if (name.front() == '.') continue;
    EXPECT_TRUE(name.ends_with(".dat")) << name << " left under its working name";
    bool whole = false;
    const auto records = recordsOf(fake_.folder.read("data/" + name), whole);
    EXPECT_TRUE(whole) << name;
    for (std::size_t at = 0; at < records.size(); ++at) {
      const std::string& record = records[at];
      if (std::find(sent.begin(), sent.end(), record) != sent.end()) {
        found.insert(record);
        continue;
      }
      // Only a file's last record may be a torn ticket, completed.
      const bool torn = std::any_of(sent.begin(), sent.end(), [&](const std::string& ticket) {
        return !record.empty() && ticket.starts_with(record);
      });
      EXPECT_TRUE(torn && at + 1 == records.size() && row.unsynced == Unsynced::kHalfKept)
          << name << ": " << record;
    }
  }
  for (const std::string& ticket : finalised) EXPECT_EQ(found.count(ticket), 1U) << ticket;
  for (const std::string& ticket : found) EXPECT_EQ(found.count(ticket), 1U) << ticket;
  // Without a cut nothing is lost.
  if (!cut) {
    EXPECT_EQ(found.size(), sent.size());
  }
}

std::vector<PowerCutCase> everyStep() {
  std::vector<PowerCutCase> rows;
  for (const Cut when : {Cut::kInARotation, Cut::kInTheStartPass}) {
    for (const Unsynced unsynced : {Unsynced::kLost, Unsynced::kHalfKept}) {
      for (int step = 0; step <= kSteps; ++step) rows.push_back({when, unsynced, step});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AtEveryStep, PowerCut, testing::ValuesIn(everyStep()),
                         [](const testing::TestParamInfo<PowerCutCase>& info) {
                           return std::string(info.param.when == Cut::kInARotation ? "Rotation"
                                                                                   : "StartPass") +
                                  (info.param.unsynced == Unsynced::kLost ? "UnsyncedLost"
                                                                          : "HalfKept") +
                                  "Step" + std::to_string(info.param.step);
                         });

}  // namespace
}  // namespace drennik
