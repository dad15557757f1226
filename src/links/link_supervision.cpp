#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "links/index_ranges.h"
#include "service/tcp_client_svc.h"

namespace drennik {

namespace {

std::string endpoint(const std::string& address, std::int32_t port) {
  return address + ":" + std::to_string(port);
}

}  // namespace

// The first slice runs inside the connect tick, whose handler reports its
// failures; a later slice reports its own.
void TCPClientSvc::ConnectSweep() {
  if (sweeping_) return;
  sweeping_ = true;
  ++sweepSlice_;  // a slice of a sweep the shutdown abandoned does nothing
  sweepNext_ = 0;
  leftOut_.clear();
  sweepLinks();
}

void TCPClientSvc::sweepLinks() {
  try {
    const std::vector<ClientSocket*>& links = linkTable_.links();
    const std::uint64_t limit = platform_.process.openFileLimit();
    // Counted afresh at each slice: links closed between the slices give
    // their descriptors back.
    std::uint64_t held = descriptorsHeld();
    const std::int64_t sliceStarted = platform_.clock.steadyMilliseconds();
    for (std::size_t acted = 0; sweepNext_ < links.size(); ++sweepNext_) {
      const std::size_t position = (sweepFrom_ + sweepNext_) % links.size();
      ClientSocket* link = links[position];
      const SocketState state = link->state();
      if (state != SocketState::kClosed && state != SocketState::kError) continue;
      if (acted == kLinksPerSweepSlice ||
          (acted > 0 &&
           platform_.clock.steadyMilliseconds() - sliceStarted >= kSweepSliceMilliseconds)) {
        const std::uint64_t slice = ++sweepSlice_;
        platform_.loop.post([this, slice] {
          if (!sweeping_ || slice != sweepSlice_) return;
          try {
            sweepLinks();
          } catch (const std::exception& failure) {
            ErrorHandler(failure.what(), "ConnectSweep");
          }
        });
        return;
      }
      const std::uint64_t before = descriptorsOf(*link);
      if (state == SocketState::kClosed &&
          held + kDescriptorsPerLink - before + kDescriptorMargin > limit) {
        if (leftOut_.empty()) leftOutFrom_ = position;
        leftOut_.push_back(link->index());
        continue;
      }
      ++acted;
      if (state == SocketState::kClosed) {
        if (settings_.debug_mode) {
          WriteTrace({"Connecting to " + endpoint(link->remoteHost(), link->remotePort())});
        }
        bool started = true;
        try {
          link->connect();
        } catch (const std::exception& failure) {
          // A link whose connect cannot even start (a port out of range)
          // fails alone, as if the socket had failed; the sweep goes on.
          wsClient_Error(link->index(), 0, failure.what());
          started = false;
        }
        if (started) {
          noteLinkState(*link);
          // Counts as active for the next inactivity pass, which must not
          // close a connection it has not given the time to come up.
          slot(link->index()).active = true;
        }
      } else {
        // Connected at the following sweep, not in this one.
        link->close();
        noteLinkState(*link);
      }
      held = held + descriptorsOf(*link) - before;
    }
  } catch (...) {
    sweeping_ = false;
    throw;
  }
  endSweep();
}

// Said when links begin to be left out, not at every sweep that leaves
// them out: the set changes as links come and go.
void TCPClientSvc::endSweep() {
  sweeping_ = false;
  // The links left out get the first descriptors that free, before the
  // links that held theirs until now come back.
  sweepFrom_ = leftOut_.empty() ? 0 : leftOutFrom_;
  leftOutLast_ = leftOut_;
  std::sort(leftOutLast_.begin(), leftOutLast_.end());
  if (leftOut_.empty()) {
    leftOutReported_ = false;
    return;
  }
  if (leftOutReported_) return;
  leftOutReported_ = true;
  const std::uint64_t limit = platform_.process.openFileLimit();
  const std::size_t links = linkTable_.size();
  LogEvent(evt::kWarning, evt::kFailure,
           {"The open-file limit of " + std::to_string(limit) + " leaves no room for " +
                std::to_string(leftOut_.size()) + " of " + std::to_string(links) +
                " links, not connected: " + indexRanges(leftOut_),
            "They are connected as descriptors free. A limit of " +
                std::to_string(descriptorsNeeded(links)) +
                " holds every link: two descriptors per link and " +
                std::to_string(kDescriptorMargin) + " for the service itself."});
}

// A link that is not closed holds its socket and keeps room for its file;
// a closed link may still hold the file it wrote to until the rotation.
std::uint64_t TCPClientSvc::descriptorsOf(const ClientSocket& link) const {
  const bool open = link.state() != SocketState::kClosed;
  const auto index = static_cast<std::size_t>(link.index());
  const bool fileOpen =
      index < linkSlots_.size() &&
      (linkSlots_[index].fileOpen || linkSlots_[index].ahead == FileAhead::kOpening);
  return (open ? 1U : 0U) + (open || fileOpen ? 1U : 0U);
}

std::uint64_t TCPClientSvc::descriptorsHeld() const {
  std::uint64_t held = 0;
  for (const ClientSocket* link : linkTable_.links()) held += descriptorsOf(*link);
  return held;
}

void TCPClientSvc::CloseConnections(bool force) {
  try {
    for (ClientSocket* link : linksWithState()) {
      LinkSlot& linkSlot = slot(link->index());
      // A paused link receives nothing, and what the kernel holds for it
      // would be lost with the connection.
      const bool holding = link->readingPaused() && !force;
      if ((!linkSlot.active || force) && link->state() != SocketState::kClosed && !holding) {
        if (settings_.debug_mode) WriteTrace({"Connection closed: " + link->peerAddress()});
        link->close();
        noteLinkState(*link);
      }
      linkSlot.active = false;
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "CloseConnections");
  }
}

void TCPClientSvc::wsClient_Connect(std::int16_t index) {
  const ReportingLink about(*this, index);
  try {
    ClientSocket& link = wsClient_[index];
    noteLinkState(link);
    LogEvent(evt::kSuccess, evt::kNormal,
             {"Connection established: " + endpoint(link.peerAddress(), link.remotePort())});
    link.send(commandTable_["OnConnect"]);
    // Lets the PBX's answer and other links' events in before the link counts
    // as active; an inactivity sweep that runs here closes the link.
    letPendingEventsRun();
    slot(index).active = true;
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "wsClient_Connect");
  }
}

void TCPClientSvc::wsClient_Close(std::int16_t index) {
  const ReportingLink about(*this, index);
  // What waited behind a file opened ahead was the end: nothing claims it.
  letGoOfUnclaimedFile(index);
  try {
    ClientSocket& link = wsClient_[index];
    link.close();
    noteLinkState(link);
    LogEvent(evt::kSuccess, evt::kNormal,
             {"Disconnected from " + endpoint(link.peerAddress(), link.remotePort())});
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "wsClient_Close");
  }
}

void TCPClientSvc::wsClient_Error(std::int16_t index, std::int32_t /*number*/,
                                  const std::string& description) {
  const ReportingLink about(*this, index);
  letGoOfUnclaimedFile(index);
  try {
    ClientSocket& link = wsClient_[index];
    LogEvent(evt::kWarning, evt::kLinkTrouble,
             {"Error from " + endpoint(link.remoteHost(), link.remotePort()),
              "Description:", description, "Closing connection..."});
    link.close();
    slot(index).active = false;
    LinkStats& stats = slot(index).stats;
    ++stats.errors;
    stats.lastError = description;
    stats.lastErrorAt = platform_.clock.unixNow();
    if (stats.downSince == 0) stats.downSince = stats.lastErrorAt;
    noteLinkState(link);
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "wsClient_Error");
  }
}

void TCPClientSvc::noteLinkState(const ClientSocket& link) {
  LinkStats* stats = linkSlots_.size() > static_cast<std::size_t>(link.index())
                         ? &linkSlots_[static_cast<std::size_t>(link.index())].stats
                         : nullptr;
  if (stats == nullptr) return;
  const SocketState state = link.state();
  // Resolving and connecting are one step to the operator.
  if (stateName(state) == stateName(stats->state)) return;
  const bool wasUp = stats->state == SocketState::kConnected;
  stats->state = state;
  stats->stateSince = platform_.clock.unixNow();
  if (state == SocketState::kConnected) {
    ++stats->connects;
    stats->downSince = 0;
    stats->lastError.clear();
  } else if (wasUp) {
    // Down from the loss of the connection on, across the retries.
    ++stats->disconnects;
    if (stats->downSince == 0) stats->downSince = stats->stateSince;
  }
}

}  // namespace drennik
