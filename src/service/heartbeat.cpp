#include <algorithm>
#include <exception>
#include <vector>

#include "service/tcp_client_svc.h"
#include "service/tick_counter.h"

namespace drennik {

void TCPClientSvc::tmrConnectTCP_Timer() {
  try {
    advanceTickCounter(connectTicks_, "connectTicks");
    if (connectTicks_ < settings_.connection_interval) return;
    connectTicks_ = 0;
    ConnectSweep();
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "tmrConnectTCP_Timer");
  }
}

void TCPClientSvc::tmrFileTimer_Timer() {
  try {
    // Proves to the service manager's watchdog that the loop still runs.
    // The snapshot of the status endpoint is taken here, once a second.
    platform_.serviceControl.reportAlive(publishStatus());
    // Before the rotation, so that the records written now go into the
    // files it finalises.
    store_.onTick();
    advanceTickCounter(rotationTicks_, "rotationTicks");
    // Rotation comes before the inactivity sweep, so that a tick holding both
    // closes the files before the links.
    if (rotationTicks_ >= settings_.file_interval) {
      rotationTicks_ = 0;
      CloseFiles();
    }
    advanceTickCounter(inactivityTicks_, "inactivityTicks");
    if (inactivityTicks_ > settings_.timeout_interval) {
      inactivityTicks_ = 0;
      CloseConnections(false);
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "tmrFileTimer_Timer");
  }
}

namespace {

// A step of the shutdown: whatever it does, the steps after it run.
template <typename Step>
void bestEffort(const Step& step) noexcept {
  try {
    step();
  } catch (...) {
    // The steps report their own failures; the shutdown goes on.
  }
}

}  // namespace

// The shutdown sequence: every step runs, whatever the one before did. The
// drain comes before the files are closed, so that what the PBXs sent up
// to the stop goes into the files that the stop finalises.
void TCPClientSvc::Form_Unload() {
  running_ = false;
  bestEffort([this] { publishStatus(); });
  bestEffort([this] { tmrConnectTCP_->setEnabled(false); });
  // A sweep's slice still posted must not connect links the shutdown closes.
  sweeping_ = false;
  bestEffort([this] { tmrFileTimer_->setEnabled(false); });
  bestEffort([this] { platform_.serviceControl.reportStopping(kStopWaitHint); });
  bestEffort([this] { openEveryGate(); });
  bestEffort([this] { drainLinks(); });
  bestEffort([this] { awaitFilesAhead(); });
  bestEffort([this] { store_.atShutdown(); });
  bestEffort([this] { CloseFiles(); });
  // The program ends once the files are finalised: the syncs and renames
  // that would go on between events are waited for here.
  bestEffort([this] { finalisation_.finish(); });
  bestEffort([this] { platform_.folderWatch.stop(); });
  bestEffort([this] { CloseConnections(true); });
  bestEffort([this] { closeStatusEndpoint(); });
}

// A close with bytes unread in the kernel resets the connection and drops
// them, and whatever the PBX sends until it learns of the reset: so the
// links say they are done (FIN) and are read until their PBXs close too. A
// PBX that goes on sending is cut off by the bound.
void TCPClientSvc::drainLinks() {
  std::vector<ClientSocket*> draining;
  for (ClientSocket* link : linksWithState()) {
    const SocketState state = link->state();
    if (state == SocketState::kConnected) {
      if (settings_.debug_mode) WriteTrace({"Connection half-closed: " + link->peerAddress()});
      link->shutdownSending();
      draining.push_back(link);
    } else if (state == SocketState::kResolving || state == SocketState::kConnecting) {
      // Nothing came on it yet; coming up now it would begin a handshake
      // and a flow that the end of the drain cuts.
      link->close();
      noteLinkState(*link);
    }
  }
  // A full disk pauses no link any more: what the kernel holds for it would
  // be lost with the connection, and the reserve takes it.
  store_.beginStopping();
  if (draining.empty()) return;
  const auto drained = [this, &draining] {
    return std::all_of(draining.begin(), draining.end(), [this](const ClientSocket* link) {
      // A link that reads nothing, or whose handler runs further out,
      // cannot see its PBX's end during the drain.
      return link->state() != SocketState::kConnected || link->readingPaused() ||
             std::find(arrivals_.begin(), arrivals_.end(), link->index()) != arrivals_.end();
    });
  };
  platform_.loop.runEventsUntil(drained, kDrainBound);
}

}  // namespace drennik
