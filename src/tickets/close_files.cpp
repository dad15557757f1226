#include <exception>

#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"

namespace drennik {

namespace {

// The links let go of their files in slices of this many milliseconds: ten
// thousand of them take the event thread some 10 ms.
constexpr std::int64_t kLetGoSliceMilliseconds = 2;

}  // namespace

// The rotation: the links let go of their files, and the finalisation
// (tickets/finalisation.h) takes them with the other working files. While
// the service runs, the links let go in slices between the links' events,
// each link's file whole: a link not yet come to writes on in its file
// until it is, and the pass begins once every link has let go.
void TCPClientSvc::CloseFiles() {
  ++rotations_;
  checkDataFolder();
  // One still letting go (the stop's rotation right behind a tick's) ends
  // first.
  if (lettingGo_) letGoOfFiles(false);
  lettingGo_ = std::make_unique<LettingGo>();
  ++letGoSlice_;
  letGoOfFiles(running_);
}

void TCPClientSvc::letGoOfFiles(bool sliced) {
  LettingGo& rotation = *lettingGo_;
  const std::vector<ClientSocket*>& links = linksWithState();
  const std::int64_t sliceStarted = platform_.clock.steadyMilliseconds();
  const std::size_t first = rotation.next;
  try {
    for (; rotation.next < links.size(); ++rotation.next) {
      if (sliced && rotation.next > first &&
          platform_.clock.steadyMilliseconds() - sliceStarted >= kLetGoSliceMilliseconds) {
        const std::uint64_t slice = ++letGoSlice_;
        platform_.loop.post([this, slice] {
          if (lettingGo_ && slice == letGoSlice_) letGoOfFiles(true);
        });
        return;
      }
      const ClientSocket* link = links[rotation.next];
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
      rotation.names.push_back({state.stats.fileName, link->index(), lost});
      rotation.closed.push_back(std::make_unique<RotatedFile>(std::move(stream), std::move(lost)));
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CloseFiles");
  }
  const std::unique_ptr<LettingGo> done = std::move(lettingGo_);
  finalisation_.begin(std::move(done->closed), std::move(done->names));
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
