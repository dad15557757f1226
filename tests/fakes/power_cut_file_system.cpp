/*
 * Forwards operations to a real file system and keeps beside it a model of what a disk would still
 * hold after a power cut. Names map to ids and ids to contents, so a file keeps its data through a
 * rename. A followed change calls step(), runs on the real files whatever the answer, and updates
 * the maps only if the step counted. restore() rebuilds the folder from the durable maps and the
 * contents saved at the cut.
 */
#include "fakes/power_cut_file_system.h"

#include <utility>

namespace drennik::fakes {

// An output file of the folder: its close syncs its data.
class PowerCutFileSystem::File : public OutputFile {
 public:
  File(PowerCutFileSystem& owner, std::unique_ptr<OutputFile> real, Id id)
      : owner_(owner), real_(std::move(real)), id_(id) {}
  void write(std::string_view bytes) override {
    owner_.step();
    real_->write(bytes);
  }
  bool standsUnderItsName() override { return real_->standsUnderItsName(); }
  void close() override {
    // dataSynced() finds the file by id, since it may have been renamed while open; an id of 0
    // matches no entry.
    const bool counts = owner_.step();
    real_->close();
    if (counts) owner_.dataSynced(id_);
  }

 private:
  PowerCutFileSystem& owner_;
  std::unique_ptr<OutputFile> real_;
  Id id_;
};

PowerCutFileSystem::PowerCutFileSystem(std::unique_ptr<FileSystem> real, std::string folder)
    : real_(std::move(real)), folder_(std::move(folder)) {}

std::string PowerCutFileSystem::nameOf(const std::string& path) const {
  if (path.size() <= folder_.size() || path.compare(0, folder_.size(), folder_) != 0) return {};
  std::string name = path.substr(folder_.size());
  if (name.front() == '.' || name.find_first_of("/\\") != std::string::npos) return {};
  return name;
}

PowerCutFileSystem::Id PowerCutFileSystem::idOf(const std::string& name) {
  const auto known = names_.find(name);
  if (known != names_.end()) return known->second;
  ByteString content;
  try {
    content = real_->readFile(folder_ + name);
  } catch (const std::exception&) {
    return 0;  // no such file
  }
  // A readable file without an entry was there before it was followed, so its name and data both
  // go in as durable. Callers must therefore ask before they change the file.
  const Id id = ++lastId_;
  names_[name] = id;
  durableNames_[name] = id;
  durableData_[id] = std::move(content);
  return id;
}

void PowerCutFileSystem::cutAtStep(std::uint64_t step) {
  std::vector<std::string> present;
  try {
    present = real_->listFiles(folder_);
  } catch (const std::exception&) {
    // No folder yet: nothing to take.
  }
  for (const std::string& name : present) {
    if (!nameOf(folder_ + name).empty()) idOf(name);
  }
  cutAt_ = step;
}

bool PowerCutFileSystem::step() {
  // With cutAt_ at 3 and steps_ at 0, two steps return true, the third saves the contents and
  // returns false, and later ones return here.
  if (cut()) return false;
  ++steps_;
  if (!cut()) return true;
  powerGoes();
  return false;
}

void PowerCutFileSystem::powerGoes() {
  // The step that cuts comes here before its own real operation, so the write it stands for is not
  // in the saved contents.
  for (const auto& [name, id] : names_) {
    try {
      atCut_[id] = real_->readFile(folder_ + name);
    } catch (const std::exception&) {
      // Gone under the wrapper: nothing of it stays.
    }
  }
}

void PowerCutFileSystem::dataSynced(Id id) {
  for (const auto& [name, file] : names_) {
    if (file == id) durableData_[id] = real_->readFile(folder_ + name);
  }
}

void PowerCutFileSystem::rename(const std::string& from, const std::string& to,
                                const std::function<void()>& real) {
  const std::string fromName = nameOf(from);
  const std::string toName = nameOf(to);
  const bool counts = !fromName.empty() && !toName.empty() && step();
  // Both names are followed before the rename changes them.
  const Id id = counts ? idOf(fromName) : 0;
  // Following the target keeps the durable entry of a file about to be replaced, which restore()
  // brings back if no folder sync follows.
  if (counts) idOf(toName);
  real();
  if (!counts) return;
  names_.erase(fromName);
  names_[toName] = id;
}

void PowerCutFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  rename(from, to, [&] { real_->renameNoReplace(from, to); });
}

void PowerCutFileSystem::renameReplacing(const std::string& from, const std::string& to) {
  rename(from, to, [&] { real_->renameReplacing(from, to); });
}

void PowerCutFileSystem::syncPath(const std::string& path) {
  const bool counts = step();
  real_->syncPath(path);
  if (!counts) return;
  if (path == folder_ || path + folder_.back() == folder_) {
    // A folder sync makes names durable, not data: under kLost a new file that was never synced
    // itself comes back empty, though seen_ holds its full content.
    durableNames_ = names_;
    seen_.clear();
    for (const auto& [name, id] : names_) seen_[name] = real_->readFile(folder_ + name);
  } else if (const std::string name = nameOf(path); !name.empty()) {
    if (const Id id = idOf(name)) dataSynced(id);
  }
}

void PowerCutFileSystem::deleteFile(const std::string& path) {
  const std::string name = nameOf(path);
  const bool counts = !name.empty() && step();
  // The durable entry must be made while the file can still be read; it outlives the deletion
  // until the folder is synced.
  if (counts) idOf(name);
  real_->deleteFile(path);
  if (counts) names_.erase(name);
}

std::unique_ptr<OutputFile> PowerCutFileSystem::openForAppend(const std::string& path) {
  const std::string name = nameOf(path);
  if (name.empty()) return real_->openForAppend(path);
  const bool counts = step();
  // Asked before the open, which may create the file: afterwards idOf() would take the new file as
  // durable.
  Id id = counts ? idOf(name) : 0;
  auto file = real_->openForAppend(path);
  if (counts && id == 0) {
    // Created: neither its name nor its data are durable yet.
    id = ++lastId_;
    names_[name] = id;
  }
  return std::make_unique<File>(*this, std::move(file), id);
}

void PowerCutFileSystem::restore() {
  if (!cut()) powerGoes();
  for (const std::string& name : real_->listFiles(folder_)) {
    if (!nameOf(folder_ + name).empty()) real_->deleteFile(folder_ + name);
  }
  std::map<Id, ByteString> restored;
  for (const auto& [name, id] : durableNames_) {
    const auto data = durableData_.find(id);
    ByteString kept = data != durableData_.end() ? data->second : ByteString();
    const auto written = atCut_.find(id);
    if (unsynced_ == Unsynced::kHalfKept && written != atCut_.end() &&
        written->second.size() > kept.size() && written->second.starts_with(kept)) {
      // With 10 synced bytes of 15 written, 5 are unsynced and (5 + 1) / 2 = 3 of them stay, so 13
      // are kept.
      const std::size_t unsynced = written->second.size() - kept.size();
      kept = written->second.substr(0, kept.size() + (unsynced + 1) / 2);
    }
    auto file = real_->openForAppend(folder_ + name);
    if (!kept.empty()) file->write(kept);
    file->close();
    restored[id] = std::move(kept);
  }
  // What was put back counts as durable from here on, the kept half included.
  names_ = durableNames_;
  durableData_ = std::move(restored);
  atCut_.clear();
  steps_ = 0;
  cutAt_ = UINT64_MAX;
}

}  // namespace drennik::fakes
