#include <exception>
#include <stdexcept>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

void TCPClientSvc::CreateOutputFile(std::int16_t index) {
  try {
    LinkSlot& link = slot(index);
    if (link.fileOpening) return;
    if (running_ && platform_.fileSyncs != nullptr) return beginOpening(index, link);
    openWorkingFile(index, link);
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CreateOutputFile");
  }
}

// A creation in the data folder waits for the folder while the workers sync
// and rename the files of a rotation, up to a millisecond each, and right
// after a rotation every link makes its new file: so the open runs on a
// worker while the link's first chunk waits in the store, its reading
// paused. The name's time is still that of the first ticket. Outside of
// normal running (the stop's drain) the file is opened here.
void TCPClientSvc::beginOpening(std::int16_t index, LinkSlot& link) {
  const std::string name = workingFileName(index, platform_.clock.localNow());
  link.fileOpening = true;
  link.openingName = name;
  link.openingRotation = rotations_;
  store_.awaitFile(index);
  platform_.fileSyncs->openForAppend(
      DataFolder_ + name,
      [this, index, name](std::unique_ptr<OutputFile> file, const std::string& failure) {
        onWorkingFileOpened(index, name, std::move(file), failure);
      });
}

void TCPClientSvc::onWorkingFileOpened(std::int16_t index, const std::string& name,
                                       std::unique_ptr<OutputFile> file,
                                       const std::string& failure) {
  LinkSlot& link = slot(index);
  link.fileOpening = false;
  link.openingName.clear();
  if (file && link.openingRotation == rotations_) {
    link.outputStream = std::move(file);
    link.fileOpen = true;
    link.stats.fileName = name;
  } else if (!failure.empty()) {
    // Here, as without a worker: with the data folder made again if it is
    // gone, and a failure reported as the creation's.
    try {
      openWorkingFile(index, link);
    } catch (const std::exception& again) {
      ErrorHandler(again.what(), "CreateOutputFile");
    }
  }
  // A file opened for the period that a rotation has since ended is let go
  // of empty (the next finalisation deletes it); the chunk goes to a file of
  // the new period, opened by its write.
  file.reset();
  store_.fileReady(index);
}

void TCPClientSvc::openWorkingFile(std::int16_t index, LinkSlot& link) {
  const std::string name = workingFileName(index, platform_.clock.localNow());
  // Appending, never emptying: the name repeats when a link reopens within
  // one second or the clock goes back, and the tickets in it must stay.
  std::unique_ptr<OutputFile> stream;
  try {
    stream = platform_.files.openForAppend(DataFolder_ + name);
  } catch (const std::exception&) {
    // A data folder removed while running is created again, as at start.
    if (!recreateDataFolder()) throw;
    stream = platform_.files.openForAppend(DataFolder_ + name);
  }
  link.outputStream = std::move(stream);
  link.fileOpen = true;
  link.stats.fileName = name;
}

void TCPClientSvc::appendTicket(std::int16_t index, std::string_view filtered) {
  slot(index);
  if (filtered.empty()) return;
  record_.assign(filtered);
  record_ += "\r\n";
  store_.store(index, record_);
}

// The one place where a record reaches its file: one write, so a ticket
// never lies half in the file.
void TCPClientSvc::writeRecord(std::int16_t index, std::string_view record) {
  LinkSlot& link = slot(index);
  if (!link.fileOpen) openWorkingFile(index, link);
  try {
    link.outputStream->write(record);
  } catch (const NoSpaceError&) {
    // The disk reserve is for this one; the file still stands.
    throw;
  } catch (const std::exception&) {
    // The write may have failed because the file lost its name (its folder
    // replaced by one on another disk, say): then the record goes to a new
    // file in the data folder.
    checkWorkingFiles({index});
    if (link.fileOpen) throw;
    openWorkingFile(index, link);
    link.outputStream->write(record);
  }
  ++link.stats.records;
  link.stats.bytes += record.size();
  link.stats.lastTicket = platform_.clock.unixNow();
}

std::string TCPClientSvc::workingFileOf(std::int16_t index) const {
  const auto at = static_cast<std::size_t>(index);
  return DataFolder_ + (at < linkSlots_.size() ? linkSlots_[at].stats.fileName : std::string());
}

void TCPClientSvc::pauseReading(std::int16_t index, bool paused) {
  ClientSocket& socket = wsClient_[index];
  if (socket.readingPaused() != paused) socket.setReadingPaused(paused);
}

void TCPClientSvc::report(std::int32_t type, std::int32_t id, const std::vector<std::string>& lines,
                          std::int16_t link) {
  const ReportingLink about(*this, link);
  LogEvent(type, id, lines);
}

}  // namespace drennik
