#include <exception>
#include <stdexcept>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

void TCPClientSvc::CreateOutputFile(std::int16_t index) {
  try {
    LinkSlot& link = slot(index);
    const std::string name = workingFileName(index, platform_.clock.localNow());
    // Appending, never emptying: the name repeats when a link reopens within
    // one second or the clock goes back, and the tickets in it must stay.
    link.outputStream = platform_.files.openForAppend(DataFolder_ + name);
    link.fileOpen = true;
    link.stats.fileName = name;
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CreateOutputFile");
  }
}

void TCPClientSvc::appendTicket(std::int16_t index, const ByteString& filtered) {
  LinkSlot& link = slot(index);
  if (filtered.empty()) return;
  if (!link.fileOpen || !link.outputStream) {
    throw std::runtime_error("Link " + std::to_string(index) +
                             " has no open output file (its creation failed); the ticket is "
                             "lost. Check that the data folder " +
                             DataFolder_ + " exists and is writable");
  }
  // One write per record, so a ticket never lies half in the file.
  const ByteString record = filtered + "\r\n";
  link.outputStream->write(record);
  ++link.stats.records;
  link.stats.bytes += record.size();
  link.stats.lastTicket = platform_.clock.unixNow();
}

void TCPClientSvc::CloseFiles() {
  try {
    for (const ClientSocket* link : linkTable_.links()) {
      LinkSlot& state = slot(link->index());
      if (!state.fileOpen) continue;
      // The stream is closed even when close fails, so the flag follows it
      // before the failure is raised; the next ticket opens a new file.
      std::unique_ptr<OutputFile> stream = std::move(state.outputStream);
      state.fileOpen = false;
      if (stream) stream->close();
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CloseFiles");
    return;
  }
  RenameFiles();
}

void TCPClientSvc::RenameFiles() {
  // Before the start sequence has read the extension, finalising would strip
  // the working files of any extension; they wait for the next start.
  if (!extensionRead_) return;
  std::vector<std::string> names;
  try {
    names = platform_.files.listFiles(DataFolder_);
  } catch (...) {
    return;  // a missing folder leaves nothing to do
  }
  for (const std::string& name : names) {
    // A file that is not finalised keeps its working name and is tried again
    // at the next pass.
    try {
      if (!isWorkingFile(name)) continue;
      const std::string path = DataFolder_ + name;
      if (platform_.files.fileSize(path) == 0) {
        platform_.files.deleteFile(path);
      } else {
        platform_.files.renameNoReplace(path,
                                        DataFolder_ + finalFileName(name, settings_.extension));
      }
    } catch (...) {
    }
  }
}

}  // namespace drennik
