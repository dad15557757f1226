#include <exception>
#include <stdexcept>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

void TCPClientSvc::CreateOutputFile(std::int16_t index) {
  try {
    openWorkingFile(index, slot(index));
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CreateOutputFile");
  }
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
