#include <exception>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

// A working file whose name no longer leads to it (its folder removed,
// moved or replaced, or the file itself) takes no more records: they would
// be lost with it, or land outside the data folder. The watch tells soon
// after such a change; rotation and a failed write check as well, for
// changes it cannot see (a folder above the data folder moved, say).
void TCPClientSvc::dataWatch_Change(const FolderChange& change) {
  try {
    std::vector<std::int16_t> links;
    if (change.wholeFolder) {
      for (const ClientSocket* link : linkTable_.links()) links.push_back(link->index());
    } else {
      // Taken finalised files and the finalisation's own renames name no
      // open working file; they cost nothing here.
      for (const std::string& name : change.names) {
        if (linkWritesTo(name)) links.push_back(static_cast<std::int16_t>(linkOfWorkingFile(name)));
      }
      if (links.empty()) return;
    }
    checkWorkingFiles(links);
    // A folder replaced under its name is another folder to watch.
    if (change.wholeFolder) watchDataFolder();
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "dataWatch_Change");
  }
}

// Lets go of each open working file among `links` that no longer stands
// under its name, reports them in one entry, and creates the data folder
// again when it is missing. Never throws: it runs inside other procedures.
void TCPClientSvc::checkWorkingFiles(const std::vector<std::int16_t>& links) {
  std::vector<std::string> lost;
  for (const std::int16_t index : links) {
    if (index < 0 || static_cast<std::size_t>(index) >= linkSlots_.size()) continue;
    LinkSlot& link = linkSlots_[static_cast<std::size_t>(index)];
    if (!link.fileOpen) continue;
    bool stands = true;
    try {
      stands = link.outputStream->standsUnderItsName();
    } catch (const std::exception&) {
      // Cannot tell (no access to the folder, say): the file stays.
    }
    if (stands) continue;
    lost.push_back(link.stats.fileName + " (link " + std::to_string(index) + ")");
    std::unique_ptr<OutputFile> stream = std::move(link.outputStream);
    link.fileOpen = false;
    try {
      stream->close();
    } catch (const std::exception&) {
      // The file has left the data folder: its sync no longer matters.
    }
  }
  reportLostFiles(lost);
  checkDataFolder();
}

// One entry for the working files that lost their names ("name (link N)").
void TCPClientSvc::reportLostFiles(const std::vector<std::string>& lost) {
  if (lost.empty()) return;
  std::vector<std::string> lines{"Working files no longer under their names in " + DataFolder_ +
                                 " (removed, moved or replaced):"};
  lines.insert(lines.end(), lost.begin(), lost.end());
  lines.emplace_back("The next tickets of their links go into new working files.");
  LogEvent(evt::kWarning, evt::kFailure, lines);
}

// Creates the data folder again when it is missing; a failure is reported
// once until it is there again. Never throws.
void TCPClientSvc::checkDataFolder() {
  try {
    recreateDataFolder();
    folderFailureReported_ = false;
  } catch (const std::exception& failure) {
    if (folderFailureReported_) return;
    folderFailureReported_ = true;
    LogEvent(evt::kError, evt::kFailure,
             {failure.what(), "Tickets are held until the data folder can be created."});
  }
}

// Creates DataFolder (one level, as at start) when it is missing, watches
// it anew and reports it. False when it was there.
bool TCPClientSvc::recreateDataFolder() {
  // Not before the start sequence has made it: an early end makes none.
  if (!dataFolderMade_ || platform_.files.folderExists(DataFolder_)) return false;
  platform_.files.createFolder(DataFolder_);
  LogEvent(evt::kWarning, evt::kFailure,
           {"The data folder " + DataFolder_ + " was missing and has been created again."});
  watchDataFolder();
  return true;
}

void TCPClientSvc::watchDataFolder() {
  try {
    platform_.folderWatch.watch(DataFolder_,
                                [this](const FolderChange& change) { dataWatch_Change(change); });
    watchFailureReported_ = false;
  } catch (const std::exception& failure) {
    if (watchFailureReported_) return;
    watchFailureReported_ = true;
    LogEvent(evt::kWarning, evt::kFailure,
             {failure.what(),
              "A working file that loses its name is noticed only at the next "
              "rotation or failed write."});
  }
}

}  // namespace drennik
