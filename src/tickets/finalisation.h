#pragma once

// The finalisation of the data folder's working files: each takes its final
// name once its data are on disk. One pass at a time, split into steps so
// that the event thread never waits for a disk:
//
//   closing     the files a rotation closed are synced and closed on the
//               worker threads
//   closed      on the event thread, in slices: the outcome of each close
//               is noted
//   listing     the folder is listed on a worker thread
//   inspecting  on the event thread, in slices: an empty working file is
//               deleted, a torn last record completed
//   syncing     the files no sync of this pass covers yet are synced on the
//               worker threads
//   renaming    on the event thread, in slices: each file takes its final
//               name
//   folder      the folder is synced on a worker thread, so that the
//               renames are on disk before the pass is over
//
// A file open now, or let go of and not yet synced, is never deleted or
// renamed: a link that opens its working name again during the pass (the
// same second) takes the file out of this pass; a later pass finalises it.
//
// A file that is not finalised keeps its working name and is tried again at
// the next pass. It is reported at the first pass that fails, and again at
// the one that finalises it, so that a file stuck under its working name
// (its final name taken, say) is seen by someone, once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/file_syncs.h"
#include "platform/file_system.h"
#include "tickets/finalisation_pass.h"
#include "tickets/rotated_file.h"

namespace drennik {

// What the finalisation needs of the service: which working files its links
// write to, and the reports.
class FinalisationHost {
 public:
  virtual ~FinalisationHost() = default;
  // True while a link writes to the working file `name` of the data folder.
  virtual bool linkWritesTo(const std::string& name) const = 0;
  // One entry to the event log and the log file, about `link` (0: none).
  // Never throws.
  virtual void report(std::int32_t type, std::int32_t id, const std::vector<std::string>& lines,
                      std::int16_t link) = 0;
  // The uniform report of a failure, as of the procedure named. Never throws.
  virtual void reportFailure(const std::string& description, const std::string& procedure) = 0;
  // One entry for the working files that lost their names ("name (link N)");
  // nothing for none. Never throws.
  virtual void reportLostFiles(const std::vector<std::string>& lost) = 0;
};

class Finalisation {
 public:
  Finalisation(FileSystem& files, FileSyncs& syncs, EventLoop& loop, const Clock& clock,
               FinalisationHost& host)
      : files_(files), syncs_(syncs), loop_(loop), clock_(clock), host_(host) {}

  // The data folder, with its separator at the end.
  void setFolder(const std::string& folder) { folder_ = folder; }
  // The final names' extension. Until it is known, a pass only closes its
  // files: finalising would strip the working files of any extension.
  void setExtension(const std::string& extension) { extension_ = extension; }
  // The start sequence has made the folder: from now on a folder that cannot
  // be listed is reported. Before (a start that failed early) there is
  // nothing to finalise.
  void folderMade() { folderMade_ = true; }

  // Starts a pass with the files a rotation let go of, by name, in the same
  // order; they are closed first, then every working file of the folder is
  // finalised. During a pass the files wait for the next one. Never throws:
  // failures are reported.
  void begin(std::vector<std::unique_ptr<OutputFile>> files, std::vector<ClosedFile> names);
  // A working file let go of between rotations, empty: closed on a worker,
  // its name in use until then; a later pass deletes it. Never throws.
  void closeApart(std::unique_ptr<OutputFile> file, const std::string& name);
  // Runs every pass under way to its end, here, waiting for the syncs: for
  // the start and the shutdown.
  void finish();
  // True while a pass is under way.
  bool underWay() const { return pass_ != nullptr; }
  // The paths that could not be finalised, with the Unix time of their
  // first failure.
  const std::map<std::string, std::int64_t>& unfinalised() const { return unfinalised_; }
  // How long the last pass took, in milliseconds; -1 before the first.
  std::int64_t lastPassMilliseconds() const { return lastPassMilliseconds_; }

 private:
  using Step = void (Finalisation::*)();
  using FileStep = std::function<void(const std::string& name, const std::string& path)>;

  void startPass(std::vector<std::unique_ptr<OutputFile>> files, std::vector<ClosedFile> names);
  void onFilesClosed(const std::vector<std::string>& failures);
  void takeClosedFiles();
  void onFilesListed(std::vector<std::string> names, const std::string& failure);
  void inspectWorkingFiles();
  void onFilesSynced(const std::vector<std::string>& failures);
  void renameWorkingFiles();
  void onFolderSynced(const std::vector<std::string>& failures);
  void endPass();
  void runStepLater(Step step);
  bool eachFileOfTheStep(Step step, const FileStep& each);
  bool sliceIsFull(std::size_t done, std::int64_t started) const;
  bool inUse(const std::string& name) const;
  void noteFinalised(const std::string& path);
  void noteUnfinalised(const std::string& path, const std::string& failure);
  void noteRotationEnded();
  std::int16_t linkOf(const std::string& path) const;
  bool completeTornRecord(const std::string& path);

  FileSystem& files_;
  FileSyncs& syncs_;
  EventLoop& loop_;
  const Clock& clock_;
  FinalisationHost& host_;
  std::string folder_;
  std::optional<std::string> extension_;
  bool folderMade_ = false;

  // The pass under way, and the files closed by rotations meanwhile, for
  // the next pass.
  std::unique_ptr<FinalisationPass> pass_;
  std::vector<std::unique_ptr<OutputFile>> closedLater_;
  std::vector<ClosedFile> closedLaterNames_;
  // Working files let go of whose data are not yet known to be on disk,
  // once for each close not yet noted (a name closed again, in the same
  // second, by a later rotation counts twice).
  std::multiset<std::string> unsynced_;
  // Paths that a pass could not finalise, and has reported, with the time
  // of their first failure.
  std::map<std::string, std::int64_t> unfinalised_;
  std::int64_t passStartedAt_ = -1;  // steady milliseconds; -1: no pass timed
  std::int64_t lastPassMilliseconds_ = -1;
  // Steps run to their end without slices (the start, the shutdown).
  bool finishing_ = false;
  std::uint64_t slices_ = 0;  // slices posted so far; a stale one does nothing
  bool folderSyncReported_ = false;
};

}  // namespace drennik
