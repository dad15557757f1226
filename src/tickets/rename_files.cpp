#include <exception>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

// A file that is not finalised keeps its working name and is tried again at
// the next pass. It is reported at the first pass that fails, and again at
// the one that finalises it, so that a file stuck under its working name
// (its final name taken, say) is seen by someone, once.
void TCPClientSvc::RenameFiles() {
  finishFinalisation();
  beginFinalisation({}, {});
  finishFinalisation();
}

void TCPClientSvc::finishFinalisation() {
  finishingPasses_ = true;
  try {
    // A step waiting for its next slice takes all its files now; the
    // syncs are waited for, and every step after them runs whole.
    if (pass_) pass_->slice = 0;
    if (pass_ && pass_->step == FinalisationPass::Step::kInspecting) inspectWorkingFiles();
    if (pass_ && pass_->step == FinalisationPass::Step::kRenaming) renameWorkingFiles();
    fileSyncs().finish();
  } catch (...) {
    finishingPasses_ = false;
    throw;
  }
  finishingPasses_ = false;
}

FileSyncs& TCPClientSvc::fileSyncs() {
  return platform_.fileSyncs != nullptr ? *platform_.fileSyncs : inlineSyncs_;
}

// Each step hands on to the next as its last act: with syncs that finish at
// once, the whole pass runs inside this call.
void TCPClientSvc::beginFinalisation(std::vector<std::unique_ptr<OutputFile>> files,
                                     std::vector<ClosedFile> names) {
  if (pass_) {
    for (auto& file : files) closedLater_.push_back(std::move(file));
    for (auto& name : names) closedLaterNames_.push_back(std::move(name));
    return;
  }
  pass_ = std::make_unique<FinalisationPass>();
  pass_->closing = std::move(names);
  fileSyncs().closeFiles(std::move(files), [this](const std::vector<std::string>& failures) {
    onFilesClosed(failures);
  });
}

void TCPClientSvc::onFilesClosed(const std::vector<std::string>& failures) {
  std::vector<std::string> lost;
  for (std::size_t file = 0; file < pass_->closing.size(); ++file) {
    const ClosedFile& closed = pass_->closing[file];
    const std::string& name = closed.name;
    unsynced_.erase(name);
    if (*closed.lost) {
      // It has left the data folder: its sync no longer matters, and what
      // stands under its name now is not what this pass synced.
      lost.push_back(name + " (link " + std::to_string(closed.link) + ")");
      continue;
    }
    if (failures[file].empty()) {
      pass_->synced.insert(name);
      continue;
    }
    // Its data may not be on disk: it waits for a later pass, which syncs
    // it before the rename.
    pass_->heldBack.insert(name);
    ErrorHandler(failures[file], "CloseFiles");
  }
  reportLostFiles(lost);
  // Before the start sequence has read the extension, finalising would
  // strip the working files of any extension; they wait for the next start.
  if (!extensionRead_) return endPass();
  std::vector<std::string> listed;
  try {
    listed = platform_.files.listFiles(DataFolder_);
    unfinalised_.erase(DataFolder_);
  } catch (const std::exception& failure) {
    // Before the start sequence has made the folder (a start that failed
    // early), there is nothing to finalise.
    if (dataFolderMade_ && unfinalised_.emplace(DataFolder_, platform_.clock.unixNow()).second) {
      LogEvent(evt::kWarning, evt::kFailure,
               {"Cannot finalise the working files in " + DataFolder_ + ":", failure.what()});
    }
    return endPass();
  }
  for (std::string& name : listed) {
    if (isWorkingFile(name) && pass_->heldBack.count(name) == 0) {
      pass_->names.push_back(std::move(name));
    }
  }
  pass_->step = FinalisationPass::Step::kInspecting;
  inspectWorkingFiles();
}

// An empty working file is deleted; a torn one completed; the others wait
// for their sync, unless this pass has their data on disk already.
void TCPClientSvc::inspectWorkingFiles() {
  FinalisationPass& pass = *pass_;
  const bool done = eachFileOfTheStep(
      &TCPClientSvc::inspectWorkingFiles, [&](const std::string& name, const std::string& path) {
        if (platform_.files.fileSize(path) == 0) {
          platform_.files.deleteFile(path);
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
  for (const std::string& name : pass.toSync) paths.push_back(DataFolder_ + name);
  fileSyncs().syncPaths(std::move(paths), [this](const std::vector<std::string>& failures) {
    onFilesSynced(failures);
  });
}

void TCPClientSvc::onFilesSynced(const std::vector<std::string>& failures) {
  FinalisationPass& pass = *pass_;
  for (std::size_t file = 0; file < pass.toSync.size(); ++file) {
    if (failures[file].empty()) {
      pass.toRename.push_back(std::move(pass.toSync[file]));
    } else {
      noteUnfinalised(DataFolder_ + pass.toSync[file], failures[file]);
    }
  }
  pass.names = std::move(pass.toRename);
  pass.next = 0;
  pass.step = FinalisationPass::Step::kRenaming;
  renameWorkingFiles();
}

// Only files whose data are on disk come here. One that a link opened again
// meanwhile is left to a later pass.
void TCPClientSvc::renameWorkingFiles() {
  FinalisationPass& pass = *pass_;
  const bool done = eachFileOfTheStep(
      &TCPClientSvc::renameWorkingFiles, [&](const std::string& name, const std::string& path) {
        platform_.files.renameNoReplace(path,
                                        DataFolder_ + finalFileName(name, settings_.extension));
        pass.folderChanged = true;
        noteFinalised(path);
      });
  if (!done) return;
  if (!pass.folderChanged) return endPass();
  // The renames reach the disk before the pass is over.
  pass.step = FinalisationPass::Step::kFolder;
  fileSyncs().syncPaths({DataFolder_}, [this](const std::vector<std::string>& failures) {
    onFolderSynced(failures);
  });
}

// Runs `each` on the files of the running step that no link uses, from the
// first not yet done, a slice at a time; a file whose step fails is
// reported and keeps its working name. False when the step goes on in a
// later slice.
bool TCPClientSvc::eachFileOfTheStep(void (TCPClientSvc::*step)(), const FileStep& each) {
  FinalisationPass& pass = *pass_;
  for (std::size_t done = 0; pass.next < pass.names.size(); ++pass.next, ++done) {
    if (done == kFilesPerSlice && !finishingPasses_) {
      runStepLater(step);
      return false;
    }
    const std::string& name = pass.names[pass.next];
    if (inUse(name)) continue;
    const std::string path = DataFolder_ + name;
    try {
      each(name, path);
    } catch (const std::exception& failure) {
      noteUnfinalised(path, failure.what());
    }
  }
  return true;
}

void TCPClientSvc::onFolderSynced(const std::vector<std::string>& failures) {
  if (failures.front().empty()) {
    folderSyncReported_ = false;
  } else if (!folderSyncReported_) {
    folderSyncReported_ = true;
    LogEvent(evt::kWarning, evt::kFailure,
             {"The final names given in " + DataFolder_ +
                  " may be lost at a power cut, and their files finalised again at the next "
                  "start:",
              failures.front()});
  }
  endPass();
}

// The files closed by rotations during the pass start the next one.
void TCPClientSvc::endPass() {
  pass_.reset();
  if (closedLater_.empty()) return noteRotationEnded();
  beginFinalisation(std::exchange(closedLater_, {}), std::exchange(closedLaterNames_, {}));
}

// The step goes on after the events waiting now; a slice posted before the
// step was run to its end does nothing.
void TCPClientSvc::runStepLater(void (TCPClientSvc::*step)()) {
  const std::uint64_t slice = ++slices_;
  pass_->slice = slice;
  platform_.loop.post([this, step, slice] {
    if (pass_ && pass_->slice == slice) (this->*step)();
  });
}

// A working file that a link writes to, or has let go of before its sync.
bool TCPClientSvc::inUse(const std::string& name) const {
  if (unsynced_.count(name) > 0) return true;
  const std::int32_t index = linkOfWorkingFile(name);
  if (index <= 0 || static_cast<std::size_t>(index) >= linkSlots_.size()) return false;
  const LinkSlot& link = linkSlots_[static_cast<std::size_t>(index)];
  return link.fileOpen && link.stats.fileName == name;
}

void TCPClientSvc::noteFinalised(const std::string& path) {
  if (unfinalised_.erase(path) > 0) {
    const ReportingLink about(
        *this, static_cast<std::int16_t>(linkOfWorkingFile(path.substr(DataFolder_.size()))));
    LogEvent(evt::kSuccess, evt::kNormal, {path + " is finalised at last."});
  }
}

void TCPClientSvc::noteUnfinalised(const std::string& path, const std::string& failure) {
  if (unfinalised_.emplace(path, platform_.clock.unixNow()).second) {
    const ReportingLink about(
        *this, static_cast<std::int16_t>(linkOfWorkingFile(path.substr(DataFolder_.size()))));
    LogEvent(evt::kWarning, evt::kFailure,
             {"Cannot finalise " + path +
                  "; it keeps its working name and is tried again at every rotation:",
              failure});
  }
}

// Every record this program writes ends in CR LF, so a file whose last byte
// is no LF was cut in the middle of a write (a crash, a power loss). CR LF
// makes its last record whole; nothing else in it changes. True when it was
// completed: the close synced it.
bool TCPClientSvc::completeTornRecord(const std::string& path) {
  if (platform_.files.readTail(path, 1) == "\n") return false;
  const std::unique_ptr<OutputFile> file = platform_.files.openForAppend(path);
  file->write("\r\n");
  file->close();
  LogEvent(evt::kWarning, evt::kFailure,
           {path + " ends in an incomplete record, cut off by a crash or a power loss; CR LF "
                   "completes it before the file is finalised."});
  return true;
}

}  // namespace drennik
