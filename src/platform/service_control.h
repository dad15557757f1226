#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/events.h"

namespace drennik {

// Event-log entry types, numbered as the Windows event log numbers them.
enum class EntryType : std::int16_t {
  kSuccess = 0,
  kError = 1,
  kWarning = 2,
};

// What --help says of the service manager and of a foreground run.
struct ServiceHelp {
  const char* install;        // what --install does
  const char* foregroundEnd;  // what ends a foreground run (--debug)
};

// The platform's service manager and event log, for one service identity
// fixed when the component is made.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // Registers the running executable as the service, started with an empty
  // command line. True when registered; False on any failure (no rights, no
  // service manager). Never throws.
  virtual bool install() = 0;

  // Deletes the registration. True when it is gone; False on any failure.
  // Never throws.
  virtual bool remove() = 0;

  // True while the installed service runs. Throws when the service manager
  // cannot be asked at all.
  virtual bool isRunning() = 0;

  // True when the program now runs as the service: the start event will be
  // raised on the event loop and later the stop event. False when the program
  // was not started by the service manager; nothing is raised then.
  virtual bool startDispatching(ServiceEvents& events) = 0;

  // Writes one entry to the platform's event log. True when the event log
  // took the entry; False when it could not be handed over. Never throws.
  virtual bool writeEventLog(EntryType evtType, std::int32_t evtID, const std::string& text) = 0;

  // The same for an entry about one link. An event log with fields of its
  // own records the link index and its PBX ("host:port") there, so that the
  // entries of one link can be picked out; by default they are left out.
  virtual bool writeLinkEventLog(EntryType evtType, std::int32_t evtID, const std::string& text,
                                 std::int16_t /*linkIndex*/, const std::string& /*peer*/) {
    return writeEventLog(evtType, evtID, text);
  }

  // Why the last install or remove returned False, in words for the person
  // who asked ("installing a system service needs root"); empty when unknown.
  virtual std::string lastFailure() const { return {}; }

  // Called once a second by a tick of the running service: the event loop
  // is alive (a service manager with a watchdog restarts a program whose
  // ticks stop), and `status` is one line for the manager's status display.
  // Never throws.
  virtual void reportAlive(const std::string& /*status*/) {}

  // Called once the shutdown has begun: it may take up to `waitHint` more
  // (the links' drain and the finalisation), which a service manager that
  // counts a stop's time is told. Never throws.
  virtual void reportStopping(std::chrono::milliseconds /*waitHint*/) {}

  // For --help; by default a unit of systemd's and a console run on Linux.
  virtual ServiceHelp help() const {
    return {"install the service and enable it", "SIGTERM or Ctrl+C ends it"};
  }
};

}  // namespace drennik
