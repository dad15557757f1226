#pragma once

// A service object on the fake platform whose native file system runs on
// the fault-injecting system calls, and the files of its data folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/faulty_system_calls.h"
#include "service/tcp_client_svc.h"

namespace drennik::fakes {

class DataFolderFixture : public testing::Test {
 protected:
  // Runs start-up in the foreground with `ini`, which runs the start
  // sequence.
  void load(const std::string& ini) {
    fake_.writeIni(ini);
    fake_.process.arguments = "--debug";
    svc_ = std::make_unique<TCPClientSvc>(fake_.view());
    fake_.loop.mustNotYield = [this] { return svc_ && svc_->ticketStore().storing(); };
    svc_->Form_Load();
  }

  std::filesystem::path data() const { return fake_.folder.path() / "data"; }
  // The path of a file of the data folder as the service names it
  // (DataFolder and the name); the folder's own for "".
  std::string dataFile(const std::string& name) const { return svc_->dataFolder() + name; }
  void put(const std::string& name, const std::string& content) const {
    fake_.folder.write("data/" + name, content);
  }
  std::string read(const std::string& name) const { return fake_.folder.read("data/" + name); }

  // The names in the data folder, sorted, the disk reserve left out.
  std::vector<std::string> dataFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      if (name != kReserveFileName) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The texts of the failure entries in the event log.
  std::vector<std::string> failures() const {
    std::vector<std::string> texts;
    for (const auto& entry : fake_.serviceControl.entries) {
      if (entry.type == evt::kError) texts.push_back(entry.text);
    }
    return texts;
  }

  bool fileOpen(std::int16_t index) const {
    return svc_->linkSlots().at(static_cast<std::size_t>(index)).fileOpen;
  }

  FakePlatform fake_;
  FaultySystemCalls calls_;
  bool callsInstalled_ = (useSystemCalls(fake_, calls_), true);
  std::unique_ptr<TCPClientSvc> svc_;
};

}  // namespace drennik::fakes
