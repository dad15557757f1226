#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/asio/event_thread.h"
#include "platform/service_control.h"

namespace drennik::win32 {

// The service manager's calls into a running service.
class ServiceMain {
 public:
  virtual ~ServiceMain() = default;
  // The service manager starts the service; runs on a thread of the
  // service manager, before any control.
  virtual void serviceMain() = 0;
  // A control request (SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN), on
  // the dispatcher's thread.
  virtual void control(std::uint32_t code) = 0;
};

// What the service manager does when the service ends without having
// reported itself stopped (a crash), or fails its start: restarts it after
// `restartDelay`, `restarts` times, then leaves it stopped; the count of
// failures starts again after `resetPeriod` without one.
struct FailureActions {
  std::chrono::seconds restartDelay{0};
  int restarts = 0;
  std::chrono::seconds resetPeriod{0};
  bool operator==(const FailureActions&) const = default;
};

struct ServiceRegistration {
  std::string serviceName;
  std::string displayName;
  std::string description;
  std::string commandLine;  // the quoted executable path, no argument
  FailureActions onFailure;
};

// What the service control needs of the Windows service manager and event
// log. Tests replace it to check the calls without a service manager.
// Results are Win32 error codes: 0 when the call worked.
class ServiceManagerHost {
 public:
  virtual ~ServiceManagerHost() = default;

  // Creates the service: its own process, started automatically at boot,
  // as LocalSystem; then sets its description and its failure actions,
  // which also count a start that fails (best effort: the service is there
  // without them too).
  virtual std::uint32_t createService(const ServiceRegistration& registration) = 0;
  virtual std::uint32_t deleteService(const std::string& serviceName) = 0;
  // The service's current state (SERVICE_STOPPED, SERVICE_RUNNING ...), or
  // 0 when it is not installed. Throws when the service manager cannot be
  // asked at all.
  virtual std::uint32_t serviceState(const std::string& serviceName) = 0;

  // The event source under the Application log, its messages taken from the
  // message table of `messageFile`.
  virtual std::uint32_t registerEventSource(const std::string& source,
                                            const std::string& messageFile) = 0;
  virtual std::uint32_t deregisterEventSource(const std::string& source) = 0;
  // One entry with one insertion string. True when the event log took it.
  // Never throws.
  virtual bool reportEvent(const std::string& source, std::uint16_t type, std::uint32_t id,
                           const std::string& text) noexcept = 0;

  // Connects the process to the service manager as `serviceName`, the
  // dispatcher on a thread of its own. True once the service manager has
  // started the service: `main.serviceMain` has run and its controls go to
  // `main.control`. False when the process was not started by the service
  // manager.
  virtual bool dispatch(const std::string& serviceName, ServiceMain& main) = 0;
  // Reports the service's state (SERVICE_START_PENDING ...) with a
  // service-specific exit code (0 for success). Any thread.
  virtual void setStatus(std::uint32_t state, std::uint32_t exitCode) = 0;
  // Reports SERVICE_STOP_PENDING afresh (the next checkpoint) with the time
  // the rest of the stop may take. Any thread.
  virtual void setStopPending(std::chrono::milliseconds waitHint) = 0;
  // After SERVICE_STOPPED: waits, bounded, for the dispatcher to end.
  virtual void endDispatch() = 0;
};

// The host's own service manager and event log (advapi32).
class RealServiceManagerHost : public ServiceManagerHost {
 public:
  RealServiceManagerHost() = default;
  ~RealServiceManagerHost() override;
  RealServiceManagerHost(const RealServiceManagerHost&) = delete;
  RealServiceManagerHost& operator=(const RealServiceManagerHost&) = delete;

  std::uint32_t createService(const ServiceRegistration& registration) override;
  std::uint32_t deleteService(const std::string& serviceName) override;
  std::uint32_t serviceState(const std::string& serviceName) override;
  std::uint32_t registerEventSource(const std::string& source,
                                    const std::string& messageFile) override;
  std::uint32_t deregisterEventSource(const std::string& source) override;
  bool reportEvent(const std::string& source, std::uint16_t type, std::uint32_t id,
                   const std::string& text) noexcept override;
  bool dispatch(const std::string& serviceName, ServiceMain& main) override;
  void setStatus(std::uint32_t state, std::uint32_t exitCode) override;
  void setStopPending(std::chrono::milliseconds waitHint) override;
  void endDispatch() override;

 private:
  void* eventSource_ = nullptr;
  std::thread dispatcher_;
};

// The Windows event-log type of an entry type: success, error, warning; any
// other value is success.
std::uint16_t eventLogType(EntryType type);

// Why the service manager refused to install (`installing`) or remove a
// service, for the person who asked: what to do about the common causes,
// the system's description of the others.
std::string serviceManagerFailure(bool installing, std::uint32_t error,
                                  const std::string& serviceName);

struct ScmSettings {
  std::string serviceName;
  std::string displayName;
  std::string description;
  std::string executablePath;  // absolute path of the executable
};

// ServiceControl through the Windows service manager. Install registers the
// service and the event source of its entries; the start and stop controls
// are posted to the event thread, and the service manager learns the
// outcome: running, or stopped with exit code 1 when the start failed.
class ScmServiceControl : public ServiceControl, private ServiceMain {
 public:
  // The service-specific exit code of a failed start.
  static constexpr std::uint32_t kStartFailed = 1;
  // Restarted a minute after a crash or a failed start, twice; then it stays
  // stopped, until a day without failure has passed.
  static constexpr FailureActions kFailureActions{std::chrono::seconds(60), 2,
                                                  std::chrono::hours(24)};

  ScmServiceControl(ServiceManagerHost& host, EventThread& eventThread, ScmSettings settings);
  // Finishes the service (see finish).
  ~ScmServiceControl() override;
  ScmServiceControl(const ScmServiceControl&) = delete;
  ScmServiceControl& operator=(const ScmServiceControl&) = delete;

  // Creates the service and registers the event source; True when the
  // service was created (the source is best effort).
  bool install() override;
  // Deletes the service and its event source; True when the service was
  // deleted.
  bool remove() override;
  // Any state but stopped counts as running. False when not installed.
  bool isRunning() override;
  // Started outside the service manager from a console, it prints a hint
  // on how to run the program there.
  bool startDispatching(ServiceEvents& events) override;
  // The Application log under the service's own source; an entry about a
  // link is written the same way (the event log has no fields for it).
  bool writeEventLog(EntryType evtType, std::int32_t evtID, const std::string& text) override;
  std::string lastFailure() const override { return lastFailure_; }
  // While running as the service: stop pending, with that wait hint.
  void reportStopping(std::chrono::milliseconds waitHint) override;
  ServiceHelp help() const override {
    return {"install the service (started at boot)", "Ctrl+C ends it"};
  }

  // Once the program has ended: reports the service stopped, with the exit
  // code of a failed start, and lets the dispatcher end. Nothing when the
  // program did not run as the service. Later calls do nothing.
  void finish();

 private:
  void serviceMain() override;
  void control(std::uint32_t code) override;

  ServiceManagerHost& host_;
  EventThread& eventThread_;
  ScmSettings settings_;
  ServiceEvents* events_ = nullptr;
  std::string lastFailure_;
  std::atomic<bool> startFailed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace drennik::win32
