#include <algorithm>
#include <exception>
#include <utility>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

// A rotation's new working files. Right after a rotation every link that
// was writing makes a new file, while the workers sync and rename the closed
// ones in the same folder: a creation then waits for the folder, up to a
// millisecond or more, and thousands of them on the event thread would hold
// up every link. So the reading of such a link is gated: once bytes wait in
// the kernel, its file is opened on a worker, and only then is the chunk
// read, and stored as always. Nothing is taken from the PBX before it can be
// stored, and the file's name bears the time its first bytes were seen.
//
// A chunk that brings no ticket (a keep-alive, a handshake answer) leaves
// the file unclaimed: it is closed apart, empty, and a later finalisation
// deletes it; the link's next ticket opens its file the usual way. So a link
// opens at most one file ahead a rotation.

bool TCPClientSvc::opensFilesAhead() const { return running_ && platform_.fileSyncs != nullptr; }

// For a link whose file the rotation has just closed.
void TCPClientSvc::gateForNextFile(std::int16_t index, LinkSlot& link) {
  link.ahead = FileAhead::kNone;
  if (!opensFilesAhead()) return;
  link.ahead = FileAhead::kGated;
  wsClient_[index].setReadingGated(true);
}

void TCPClientSvc::dataWaiting(std::int16_t index) {
  try {
    LinkSlot& link = slot(index);
    if (link.ahead == FileAhead::kOpening) return;  // its end opens the gate
    // A held chunk's retry may have opened the file meanwhile.
    if (link.ahead != FileAhead::kGated || link.fileOpen || !opensFilesAhead()) {
      if (link.ahead == FileAhead::kGated) link.ahead = FileAhead::kNone;
      return openGate(index);
    }
    const std::string name = workingFileName(index, platform_.clock.localNow());
    link.ahead = FileAhead::kOpening;
    link.aheadName = name;
    platform_.fileSyncs->openForAppend(
        DataFolder_ + name,
        [this, index, name](std::unique_ptr<OutputFile> file, const std::string& /*failure*/) {
          onOpenedAhead(index, name, std::move(file));
        });
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CreateOutputFile");
    openGate(index);
  }
}

// A failure is left to the chunk's own steps: they try the file again, make
// the data folder again if it is gone, and report what still fails.
void TCPClientSvc::onOpenedAhead(std::int16_t index, const std::string& name,
                                 std::unique_ptr<OutputFile> file) {
  try {
    LinkSlot& link = slot(index);
    const bool wanted = link.ahead == FileAhead::kOpening && link.aheadName == name;
    if (wanted) {
      link.ahead = FileAhead::kNone;
      link.aheadName.clear();
    }
    if (file && wanted && !link.fileOpen) {
      link.outputStream = std::move(file);
      link.fileOpen = true;
      link.stats.fileName = name;
      link.ahead = FileAhead::kUnclaimed;
    } else if (file) {
      // The link has made its file meanwhile (a chunk read at the stop).
      finalisation_.closeApart(std::move(file), name);
    }
    if (wanted) openGate(index);
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CreateOutputFile");
    openGate(index);
  }
}

void TCPClientSvc::openGate(std::int16_t index) {
  try {
    wsClient_[index].setReadingGated(false);
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CreateOutputFile");
  }
}

// After each chunk: a file opened ahead that its chunk did not claim. A
// rotation run inside the chunk's handler has closed it already.
void TCPClientSvc::letGoOfUnclaimedFile(std::int16_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= linkSlots_.size()) return;
  LinkSlot& link = linkSlots_[static_cast<std::size_t>(index)];
  if (link.ahead != FileAhead::kUnclaimed) return;
  link.ahead = FileAhead::kNone;
  link.fileOpen = false;
  finalisation_.closeApart(std::move(link.outputStream), link.stats.fileName);
}

// The stop's drain reads the links as they are: no file is opened ahead any
// more. Those being opened come back during the drain.
void TCPClientSvc::openEveryGate() {
  for (const ClientSocket* link : linksWithState()) {
    LinkSlot& state = slot(link->index());
    if (state.ahead != FileAhead::kGated) continue;
    state.ahead = FileAhead::kNone;
    openGate(link->index());
  }
}

// After the drain: a file still being opened is waited for, so that the
// stop closes it with the others.
void TCPClientSvc::awaitFilesAhead() {
  const std::vector<ClientSocket*>& links = linksWithState();
  const bool opening = std::any_of(links.begin(), links.end(), [this](const ClientSocket* link) {
    return slot(link->index()).ahead == FileAhead::kOpening;
  });
  if (opening && platform_.fileSyncs != nullptr) platform_.fileSyncs->finish();
}

}  // namespace drennik
