#include "tickets/finalisation.h"

#include <exception>
#include <utility>

#include "reporting/event_ids.h"
#include "tickets/file_names.h"

namespace drennik {

// Each step hands on to the next as its last act: with syncs that finish at
// once, the whole pass runs inside this call.
void Finalisation::begin(std::vector<std::unique_ptr<OutputFile>> files,
                         std::vector<ClosedFile> names) {
  if (passStartedAt_ < 0) passStartedAt_ = clock_.steadyMilliseconds();
  for (const ClosedFile& closed : names) unsynced_.insert(closed.name);
  if (pass_) {
    for (auto& file : files) closedLater_.push_back(std::move(file));
    for (auto& name : names) closedLaterNames_.push_back(std::move(name));
    return;
  }
  startPass(std::move(files), std::move(names));
}

void Finalisation::closeApart(std::unique_ptr<OutputFile> file, const std::string& name) {
  unsynced_.insert(name);
  std::vector<std::unique_ptr<OutputFile>> files;
  files.push_back(std::move(file));
  syncs_.closeFiles(std::move(files), [this, name](const std::vector<std::string>& failures) {
    if (const auto found = unsynced_.find(name); found != unsynced_.end()) unsynced_.erase(found);
    if (!failures.front().empty()) host_.reportFailure(failures.front(), "CloseFiles");
  });
}

void Finalisation::startPass(std::vector<std::unique_ptr<OutputFile>> files,
                             std::vector<ClosedFile> names) {
  pass_ = std::make_unique<FinalisationPass>();
  pass_->closing = std::move(names);
  syncs_.closeFiles(std::move(files),
                    [this](const std::vector<std::string>& failures) { onFilesClosed(failures); });
}

void Finalisation::finish() {
  finishing_ = true;
  try {
    // A step waiting for its next slice takes all its files now; the
    // syncs are waited for, and every step after them runs whole.
    if (pass_) pass_->slice = 0;
    if (pass_ && pass_->step == FinalisationPass::Step::kClosed) takeClosedFiles();
    if (pass_ && pass_->step == FinalisationPass::Step::kInspecting) inspectWorkingFiles();
    if (pass_ && pass_->step == FinalisationPass::Step::kRenaming) renameWorkingFiles();
    syncs_.finish();
  } catch (...) {
    finishing_ = false;
    throw;
  }
  finishing_ = false;
}

void Finalisation::onFilesClosed(const std::vector<std::string>& failures) {
  pass_->closeFailures = failures;
  pass_->next = 0;
  pass_->step = FinalisationPass::Step::kClosed;
  takeClosedFiles();
}

// The outcome of each close is noted in slices too: a rotation of ten
// thousand files closes as many.
void Finalisation::takeClosedFiles() {
  FinalisationPass& pass = *pass_;
  const std::int64_t sliceStarted = clock_.steadyMilliseconds();
  for (std::size_t done = 0; pass.next < pass.closing.size(); ++pass.next, ++done) {
    if (sliceIsFull(done, sliceStarted)) {
      runStepLater(&Finalisation::takeClosedFiles);
      return;
    }
    const ClosedFile& closed = pass.closing[pass.next];
    const std::string& name = closed.name;
    if (const auto found = unsynced_.find(name); found != unsynced_.end()) unsynced_.erase(found);
    if (*closed.lost) {
      // It has left the data folder: its sync no longer matters, and what
      // stands under its name now is not what this pass synced.
      pass.lost.push_back(name + " (link " + std::to_string(closed.link) + ")");
      continue;
    }
    const std::string& failure = pass.closeFailures[pass.next];
    if (failure.empty()) {
      pass.synced.insert(name);
      continue;
    }
    // Its data may not be on disk: it waits for a later pass, which syncs
    // it before the rename.
    pass.heldBack.insert(name);
    host_.reportFailure(failure, "CloseFiles");
  }
  const std::vector<std::string> lost = std::move(pass.lost);
  host_.reportLostFiles(lost);
  if (!extension_) return endPass();
  // The listing grows with the folder, tens of thousands of names at a
  // large site: it runs off the event thread, which only takes the result.
  pass_->step = FinalisationPass::Step::kListing;
  syncs_.listFiles(
      folder_,
      [heldBack = pass_->heldBack](const std::string& name) {
        return isWorkingFile(name) && heldBack.count(name) == 0;
      },
      [this](std::vector<std::string> names, const std::string& failure) {
        onFilesListed(std::move(names), failure);
      });
}

void Finalisation::onFilesListed(std::vector<std::string> names, const std::string& failure) {
  if (!failure.empty()) {
    if (folderMade_ && unfinalised_.emplace(folder_, clock_.unixNow()).second) {
      host_.report(evt::kWarning, evt::kFailure,
                   {"Cannot finalise the working files in " + folder_ + ":", failure}, 0);
    }
    return endPass();
  }
  unfinalised_.erase(folder_);
  pass_->names = std::move(names);
  pass_->next = 0;
  pass_->step = FinalisationPass::Step::kInspecting;
  inspectWorkingFiles();
}

// An empty working file is deleted; a torn one completed; the others wait
// for their sync, unless this pass has their data on disk already.
void Finalisation::inspectWorkingFiles() {
  FinalisationPass& pass = *pass_;
  const bool done = eachFileOfTheStep(
      &Finalisation::inspectWorkingFiles, [&](const std::string& name, const std::string& path) {
        if (files_.fileSize(path) == 0) {
          files_.deleteFile(path);
          pass.folderChanged = true;
          noteFinalised(path);
        } else if (completeTornRecord(path) || pass.synced.count(name) > 0) {
          pass.toRename.push_back(name);
        } else {
          pass.toSync.push_back(name);
        }
      });
  if (!done) return;
  pass.step = FinalisationPass::Step::kSyncing;
  std::vector<std::string> paths;
  for (const std::string& name : pass.toSync) paths.push_back(folder_ + name);
  syncs_.syncPaths(std::move(paths),
                   [this](const std::vector<std::string>& failures) { onFilesSynced(failures); });
}

void Finalisation::onFilesSynced(const std::vector<std::string>& failures) {
  FinalisationPass& pass = *pass_;
  for (std::size_t file = 0; file < pass.toSync.size(); ++file) {
    if (failures[file].empty()) {
      pass.toRename.push_back(std::move(pass.toSync[file]));
    } else {
      noteUnfinalised(folder_ + pass.toSync[file], failures[file]);
    }
  }
  pass.names = std::move(pass.toRename);
  pass.next = 0;
  pass.step = FinalisationPass::Step::kRenaming;
  renameWorkingFiles();
}

// Only files whose data are on disk come here. One that a link opened again
// meanwhile is left to a later pass.
void Finalisation::renameWorkingFiles() {
  FinalisationPass& pass = *pass_;
  const bool done = eachFileOfTheStep(
      &Finalisation::renameWorkingFiles, [&](const std::string& name, const std::string& path) {
        files_.renameNoReplace(path, folder_ + finalFileName(name, *extension_));
        pass.folderChanged = true;
        noteFinalised(path);
      });
  if (!done) return;
  if (!pass.folderChanged) return endPass();
  // The renames reach the disk before the pass is over.
  pass.step = FinalisationPass::Step::kFolder;
  syncs_.syncPaths({folder_},
                   [this](const std::vector<std::string>& failures) { onFolderSynced(failures); });
}

// Runs `each` on the files of the running step that no link uses, from the
// first not yet done, a slice (of files or of time) at a time; a file whose step fails is
// reported and keeps its working name. False when the step goes on in a
// later slice.
bool Finalisation::eachFileOfTheStep(Step step, const FileStep& each) {
  FinalisationPass& pass = *pass_;
  const std::int64_t sliceStarted = clock_.steadyMilliseconds();
  for (std::size_t done = 0; pass.next < pass.names.size(); ++pass.next, ++done) {
    if (sliceIsFull(done, sliceStarted)) {
      runStepLater(step);
      return false;
    }
    const std::string& name = pass.names[pass.next];
    if (inUse(name)) continue;
    const std::string path = folder_ + name;
    try {
      each(name, path);
    } catch (const std::exception& failure) {
      noteUnfinalised(path, failure.what());
    }
  }
  return true;
}

// True when a slice that began at `started` and has handled `done` files
// lets the links' events run before the next; never while finishing.
bool Finalisation::sliceIsFull(std::size_t done, std::int64_t started) const {
  if (finishing_ || done == 0) return false;
  return done == kFilesPerSlice || clock_.steadyMilliseconds() - started >= kSliceMilliseconds;
}

void Finalisation::onFolderSynced(const std::vector<std::string>& failures) {
  if (failures.front().empty()) {
    folderSyncReported_ = false;
  } else if (!folderSyncReported_) {
    folderSyncReported_ = true;
    host_.report(evt::kWarning, evt::kFailure,
                 {"The final names given in " + folder_ +
                      " may be lost at a power cut, and their files finalised again at the next "
                      "start:",
                  failures.front()},
                 0);
  }
  endPass();
}

// The files closed by rotations during the pass start the next one.
void Finalisation::endPass() {
  pass_.reset();
  if (closedLater_.empty()) return noteRotationEnded();
  startPass(std::exchange(closedLater_, {}), std::exchange(closedLaterNames_, {}));
}

// The step goes on after the events waiting now; a slice posted before the
// step was run to its end does nothing.
void Finalisation::runStepLater(Step step) {
  const std::uint64_t slice = ++slices_;
  pass_->slice = slice;
  loop_.post([this, step, slice] {
    if (pass_ && pass_->slice == slice) (this->*step)();
  });
}

// A rotation's pass has ended: its duration is noted. A rotation that
// joined a pass under way is timed from the first.
void Finalisation::noteRotationEnded() {
  if (passStartedAt_ < 0) return;
  lastPassMilliseconds_ = clock_.steadyMilliseconds() - passStartedAt_;
  passStartedAt_ = -1;
}

// The link whose working file `path` is, for the entries about it; 0: none.
std::int16_t Finalisation::linkOf(const std::string& path) const {
  const std::string name = path.size() > folder_.size() ? path.substr(folder_.size()) : path;
  const std::int32_t index = linkOfWorkingFile(name);
  return index > 0 && index <= 32767 ? static_cast<std::int16_t>(index) : std::int16_t{0};
}

// A working file that a link writes to, or has let go of before its sync.
bool Finalisation::inUse(const std::string& name) const {
  return unsynced_.count(name) > 0 || host_.linkWritesTo(name);
}

void Finalisation::noteFinalised(const std::string& path) {
  if (unfinalised_.erase(path) > 0) {
    host_.report(evt::kSuccess, evt::kNormal, {path + " is finalised at last."}, linkOf(path));
  }
}

void Finalisation::noteUnfinalised(const std::string& path, const std::string& failure) {
  if (unfinalised_.emplace(path, clock_.unixNow()).second) {
    host_.report(evt::kWarning, evt::kFailure,
                 {"Cannot finalise " + path +
                      "; it keeps its working name and is tried again at every rotation:",
                  failure},
                 linkOf(path));
  }
}

// Every record this program writes ends in CR LF, so a file whose last byte
// is no LF was cut in the middle of a write (a crash, a power loss). CR LF
// makes its last record whole; nothing else in it changes. True when it was
// completed: the close synced it.
bool Finalisation::completeTornRecord(const std::string& path) {
  if (files_.readTail(path, 1) == "\n") return false;
  const std::unique_ptr<OutputFile> file = files_.openForAppend(path);
  file->write("\r\n");
  file->close();
  host_.report(evt::kWarning, evt::kFailure,
               {path + " ends in an incomplete record, cut off by a crash or a power loss; CR LF "
                       "completes it before the file is finalised."},
               linkOf(path));
  return true;
}

}  // namespace drennik
