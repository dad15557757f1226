#include <exception>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

// The rotation: the links let go of their files, and the finalisation
// (tickets/finalisation.h) takes them with the other working files.
void TCPClientSvc::CloseFiles() {
  ++rotations_;
  checkDataFolder();
  std::vector<std::unique_ptr<OutputFile>> closed;
  std::vector<ClosedFile> names;
  try {
    for (const ClientSocket* link : linksWithState()) {
      LinkSlot& state = slot(link->index());
      if (!state.fileOpen) continue;
      // The link lets go of its file now; the next ticket opens a new one.
      // Its sync and close come with the pass, off the event thread, and so
      // does the check that it still stands under its name: a file that
      // lost it, and that the watch did not report, is reported then.
      std::unique_ptr<OutputFile> stream = std::move(state.outputStream);
      state.fileOpen = false;
      gateForNextFile(link->index(), state);
      if (!stream) continue;
      auto lost = std::make_shared<bool>(false);
      names.push_back({state.stats.fileName, link->index(), lost});
      closed.push_back(std::make_unique<RotatedFile>(std::move(stream), std::move(lost)));
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CloseFiles");
  }
  finalisation_.begin(std::move(closed), std::move(names));
}

void TCPClientSvc::RenameFiles() {
  finalisation_.finish();
  finalisation_.begin({}, {});
  finalisation_.finish();
}

bool TCPClientSvc::linkWritesTo(const std::string& name) const {
  const std::int32_t index = linkOfWorkingFile(name);
  if (index <= 0 || static_cast<std::size_t>(index) >= linkSlots_.size()) return false;
  const LinkSlot& link = linkSlots_[static_cast<std::size_t>(index)];
  // A file being opened ahead counts: the finalisation must not take it for
  // one left over.
  return (link.fileOpen && link.stats.fileName == name) ||
         (link.ahead == FileAhead::kOpening && link.aheadName == name);
}

void TCPClientSvc::reportFailure(const std::string& description, const std::string& procedure) {
  ErrorHandler(description, procedure);
}

}  // namespace drennik
