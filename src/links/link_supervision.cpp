#include <exception>

#include "service/tcp_client_svc.h"

namespace drennik {

namespace {

std::string endpoint(const std::string& address, std::int32_t port) {
  return address + ":" + std::to_string(port);
}

}  // namespace

// Runs inside the connect tick, whose handler reports its failures.
void TCPClientSvc::ConnectSweep() {
  for (ClientSocket* link : linkTable_.links()) {
    const SocketState state = link->state();
    if (state == SocketState::kClosed) {
      if (settings_.debug_mode) {
        WriteTrace({"Connecting to " + endpoint(link->remoteHost(), link->remotePort())});
      }
      try {
        link->connect();
      } catch (const std::exception& failure) {
        // A link whose connect cannot even start (a port out of range) fails
        // alone, as if the socket had failed; the sweep goes on.
        wsClient_Error(link->index(), 0, failure.what());
        continue;
      }
      noteLinkState(*link);
      // Counts as active for the next inactivity pass, which must not close
      // a connection it has not given the time to come up.
      slot(link->index()).active = true;
    } else if (state == SocketState::kError) {
      // Connected at the following sweep, not in this one.
      link->close();
      noteLinkState(*link);
    }
  }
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
  stats->state = state;
  stats->stateSince = platform_.clock.unixNow();
  if (state == SocketState::kConnected) stats->lastError.clear();
}

}  // namespace drennik
