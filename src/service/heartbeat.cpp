#include <exception>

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
    platform_.serviceControl.reportAlive(summaryLine(statusSource()));
    // Before the rotation, so that the records written now go into the
    // files it finalises.
    writeHeldTickets();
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

// The shutdown sequence: every step runs, whatever the one before did.
void TCPClientSvc::Form_Unload() {
  try {
    tmrConnectTCP_->setEnabled(false);
  } catch (...) {
  }
  // A sweep's slice still posted must not connect links the shutdown closes.
  sweeping_ = false;
  try {
    tmrFileTimer_->setEnabled(false);
  } catch (...) {
  }
  try {
    writeHeldTicketsAtShutdown();
  } catch (...) {
  }
  try {
    CloseFiles();
  } catch (...) {
  }
  // The program ends once the files are finalised: the syncs and renames
  // that would go on between events are waited for here.
  try {
    finishFinalisation();
  } catch (...) {
  }
  try {
    platform_.folderWatch.stop();
  } catch (...) {
  }
  try {
    CloseConnections(true);
  } catch (...) {
  }
}

}  // namespace drennik
