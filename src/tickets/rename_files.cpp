#include <exception>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

// A file that is not finalised keeps its working name and is tried again at
// the next pass. It is reported at the first pass that fails, and again at
// the one that finalises it, so that a file stuck under its working name
// (its final name taken, say) is seen by someone, once.
void TCPClientSvc::RenameFiles() {
  // Before the start sequence has read the extension, finalising would strip
  // the working files of any extension; they wait for the next start.
  if (!extensionRead_) return;
  std::vector<std::string> names;
  try {
    names = platform_.files.listFiles(DataFolder_);
    unfinalised_.erase(DataFolder_);
  } catch (const std::exception& failure) {
    // Before the start sequence has made the folder (a start that failed
    // early), there is nothing to finalise.
    if (dataFolderMade_ && unfinalised_.insert(DataFolder_).second) {
      LogEvent(evt::kWarning, evt::kFailure,
               {"Cannot finalise the working files in " + DataFolder_ + ":", failure.what()});
    }
    return;
  }
  for (const std::string& name : names) {
    if (!isWorkingFile(name)) continue;
    const std::string path = DataFolder_ + name;
    try {
      finaliseWorkingFile(name);
    } catch (const std::exception& failure) {
      if (unfinalised_.insert(path).second) {
        LogEvent(evt::kWarning, evt::kFailure,
                 {"Cannot finalise " + path +
                      "; it keeps its working name and is tried again at "
                      "every rotation:",
                  failure.what()});
      }
      continue;
    }
    if (unfinalised_.erase(path) > 0) {
      LogEvent(evt::kSuccess, evt::kFailure, {path + " is finalised at last."});
    }
  }
}

void TCPClientSvc::finaliseWorkingFile(const std::string& name) {
  const std::string path = DataFolder_ + name;
  if (platform_.files.fileSize(path) == 0) {
    platform_.files.deleteFile(path);
    return;
  }
  completeTornRecord(path);
  platform_.files.renameNoReplace(path, DataFolder_ + finalFileName(name, settings_.extension));
}

// Every record this program writes ends in CR LF, so a file whose last byte
// is no LF was cut in the middle of a write (a crash, a power loss). CR LF
// makes its last record whole; nothing else in it changes.
void TCPClientSvc::completeTornRecord(const std::string& path) {
  if (platform_.files.readTail(path, 1) == "\n") return;
  const std::unique_ptr<OutputFile> file = platform_.files.openForAppend(path);
  file->write("\r\n");
  file->close();
  LogEvent(evt::kWarning, evt::kFailure,
           {path + " ends in an incomplete record, cut off by a crash or a power loss; CR LF "
                   "completes it before the file is finalised."});
}

}  // namespace drennik
