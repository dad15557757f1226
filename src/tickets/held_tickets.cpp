#include <exception>

#include "service/tcp_client_svc.h"

namespace drennik {

// Reported once, here; the later failures of the same records are not.
void TCPClientSvc::beginHolding(std::int16_t index, LinkSlot& link, const std::string& failure) {
  link.held.lastFailure = failure;
  LogEvent(evt::kError, evt::kFailure,
           {failure, "Link " + std::to_string(index) +
                         " holds its tickets and writes them again every second; past " +
                         std::to_string(kHeldBytesPerLink / 1024) +
                         " KiB it stops reading from its PBX until they are written."});
}

void TCPClientSvc::holdRecord(std::int16_t index, LinkSlot& link, ByteString record) {
  heldBytes_ += record.size();
  link.held.push(std::move(record));
  updateReading(index, link);
}

// Writes the link's held records, oldest first, up to the first that fails
// again; that failure was reported when the link began to hold.
void TCPClientSvc::writeHeld(std::int16_t index, LinkSlot& link) {
  while (!link.held.empty()) {
    try {
      writeRecord(index, link, link.held.front());
    } catch (const std::exception& failure) {
      link.held.lastFailure = failure.what();
      updateReading(index, link);
      return;
    }
    heldBytes_ -= link.held.front().size();
    link.held.pop();
  }
  LogEvent(
      evt::kSuccess, evt::kFailure,
      {"Link " + std::to_string(index) + ": the " + std::to_string(link.held.bytesSinceBegun()) +
       " bytes of tickets held for " + std::to_string(link.held.ticks) + " s are written to " +
       DataFolder_ + link.stats.fileName + "; none was lost."});
  link.held.clear();
  updateReading(index, link);
}

// Reading stops while the link's held bytes, or all links' together, are
// past their bound: TCP then keeps the rest at the PBX.
void TCPClientSvc::updateReading(std::int16_t index, const LinkSlot& link) {
  const bool pause = link.held.bytes() >= kHeldBytesPerLink ||
                     (!link.held.empty() && heldBytes_ >= kHeldBytesInAll);
  ClientSocket& socket = wsClient_[index];
  if (socket.readingPaused() != pause) socket.setReadingPaused(pause);
}

void TCPClientSvc::writeHeldTickets() {
  if (heldBytes_ == 0) return;
  for (const ClientSocket* socket : linkTable_.links()) {
    LinkSlot& link = slot(socket->index());
    if (link.held.empty()) continue;
    ++link.held.ticks;
    writeHeld(socket->index(), link);
  }
  // A link that paused for the bound of all links reads again once others
  // have written theirs.
  for (const ClientSocket* socket : linkTable_.links()) {
    const LinkSlot& link = slot(socket->index());
    if (!link.held.empty()) updateReading(socket->index(), link);
  }
}

// The last try, before the files are closed; what still cannot be written
// is lost with the process, and said so.
void TCPClientSvc::writeHeldTicketsAtShutdown() {
  if (heldBytes_ == 0) return;
  for (const ClientSocket* socket : linkTable_.links()) {
    LinkSlot& link = slot(socket->index());
    if (link.held.empty()) continue;
    writeHeld(socket->index(), link);
    if (link.held.empty()) continue;
    LogEvent(evt::kError, evt::kFailure,
             {"Link " + std::to_string(socket->index()) + ": " + std::to_string(link.held.bytes()) +
                  " bytes of tickets could not be written before the shutdown and are lost.",
              "Last failure: " + link.held.lastFailure});
    heldBytes_ -= link.held.bytes();
    link.held.clear();
  }
}

}  // namespace drennik
