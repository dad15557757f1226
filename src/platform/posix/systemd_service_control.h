#pragma once

#include <string>
#include <vector>

#include "platform/asio/event_thread.h"
#include "platform/posix/journal.h"
#include "platform/service_control.h"

namespace drennik::posix {

// What the service control needs of the host's systemd. Tests replace it to
// check the unit file and the calls without a running systemd.
class SystemdHost {
 public:
  virtual ~SystemdHost() = default;
  // True when this process may manage system units (runs as root).
  virtual bool privileged() = 0;
  // True when systemd runs as the init system.
  virtual bool booted() = 0;
  // Runs systemctl with `arguments`; its exit status, or -1 when it could
  // not be run at all.
  virtual int systemctl(const std::vector<std::string>& arguments) = 0;
  // The folder of the system units.
  virtual std::string unitFolder() = 0;
};

// The host's own systemd: geteuid, /run/systemd/system, systemctl on PATH,
// /etc/systemd/system.
class RealSystemdHost : public SystemdHost {
 public:
  bool privileged() override;
  bool booted() override;
  int systemctl(const std::vector<std::string>& arguments) override;
  std::string unitFolder() override;
};

struct SystemdSettings {
  std::string serviceName;     // the unit is serviceName + ".service"
  std::string displayName;     // its Description=
  std::string executablePath;  // absolute path of the real executable
  std::string notifySocket;    // NOTIFY_SOCKET; empty when not started by systemd
  std::string journalSocket = kJournalSocket;
};

// ServiceControl through systemd. The service is a Type=notify unit: the
// start is reported with READY=1 once the start event has succeeded, and
// SIGTERM is the stop event.
class SystemdServiceControl : public ServiceControl {
 public:
  SystemdServiceControl(SystemdHost& host, EventThread& eventThread, SystemdSettings settings);

  // Writes the unit file, reloads systemd and enables the unit.
  bool install() override;
  // Disables the unit, deletes its file and reloads systemd.
  bool remove() override;
  // systemctl is-active. False without systemd; throws when systemctl
  // cannot be run.
  bool isRunning() override;
  // True when NOTIFY_SOCKET was given. Started from a terminal it prints a
  // hint on how to run the program there.
  bool startDispatching(ServiceEvents& events) override;
  // The journal, or syslog where journald does not listen.
  bool writeEventLog(EntryType evtType, std::int32_t evtID, const std::string& text) override;
  bool writeLinkEventLog(EntryType evtType, std::int32_t evtID, const std::string& text,
                         std::int16_t linkIndex, const std::string& peer) override;
  std::string lastFailure() const override { return lastFailure_; }
  // WATCHDOG=1, with STATUS= when the status line changed; only when
  // started by systemd. A systemd that does not keep up is not waited for.
  void reportAlive(const std::string& status) override;

  std::string unitName() const { return settings_.serviceName + ".service"; }
  std::string unitPath();

 private:
  // Whether units can be managed here; sets lastFailure_ when not.
  bool manageable();
  // Sets lastFailure_ and returns false.
  bool failed(std::string reason);
  // Runs systemctl; a failure sets lastFailure_.
  bool systemctlSucceeds(const std::vector<std::string>& arguments);
  void notify(const std::string& state, bool wait = true);

  SystemdHost& host_;
  EventThread& eventThread_;
  SystemdSettings settings_;
  JournalEventLog eventLog_;
  std::string lastFailure_;
  std::string lastStatus_;
};

}  // namespace drennik::posix
