/*
 * Installs, removes and queries a Windows service and, once the service manager has started the
 * program, carries its start and stop over to the event thread. System calls go through host_,
 * whose error codes install and remove turn into the text that lastFailure returns.
 * startDispatching stores the events object first; serviceMain and control then arrive on the
 * service manager's threads and post their work, sharing the atomic flags with the event thread.
 * finish reports the end and belongs after everything else.
 */
#include "platform/win32/scm_service_control.h"

#include <windows.h>

#include "platform/win32/win32_console.h"
#include "platform/win32/win32_process_info.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {

std::uint16_t eventLogType(EntryType type) {
  switch (type) {
    case EntryType::kError:
      return EVENTLOG_ERROR_TYPE;
    case EntryType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_SUCCESS;
  }
}

std::string serviceManagerFailure(bool installing, std::uint32_t error,
                                  const std::string& serviceName) {
  const std::string doing = installing ? "installing" : "removing";
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return doing + " a service needs an administrator: run it from a command prompt " +
             "opened with \"Run as administrator\"";
    case ERROR_SERVICE_EXISTS:
      return "the service " + serviceName + " is installed already (--remove removes it)";
    case ERROR_DUPLICATE_SERVICE_NAME:
      return "another service has the name or the display name of " + serviceName;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "the service " + serviceName + " is not installed";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "the service " + serviceName +
             " is marked for removal already; it goes once every program that has it open " +
             "(the Services console, say) lets go of it";
    default:
      return doing + " the service failed: " + errorText(error);
  }
}

ScmServiceControl::ScmServiceControl(ServiceManagerHost& host, EventThread& eventThread,
                                     ScmSettings settings)
    : host_(host), eventThread_(eventThread), settings_(std::move(settings)) {}

ScmServiceControl::~ScmServiceControl() { finish(); }

bool ScmServiceControl::install() {
  lastFailure_.clear();
  try {
    // The quotes matter for a path with a space: without them, C:\Program Files\a.exe could be
    // read as the program C:\Program with an argument.
    const ServiceRegistration registration{settings_.serviceName, settings_.displayName,
                                           settings_.description,
                                           "\"" + settings_.executablePath + "\"", kFailureActions};
    if (const std::uint32_t error = host_.createService(registration)) {
      lastFailure_ = serviceManagerFailure(true, error, settings_.serviceName);
      return false;
    }
    // Without the source, entries are stored all the same, but shown
    // without their message text.
    host_.registerEventSource(settings_.serviceName, settings_.executablePath);
    return true;
  } catch (const std::exception& failure) {
    lastFailure_ = failure.what();
    return false;
  }
}

bool ScmServiceControl::remove() {
  lastFailure_.clear();
  try {
    if (const std::uint32_t error = host_.deleteService(settings_.serviceName)) {
      lastFailure_ = serviceManagerFailure(false, error, settings_.serviceName);
      return false;
    }
    // Reached only once the service is deleted, so a refused removal leaves the source in place.
    // Its own result is ignored.
    host_.deregisterEventSource(settings_.serviceName);
    return true;
  } catch (const std::exception& failure) {
    lastFailure_ = failure.what();
    return false;
  }
}

bool ScmServiceControl::isRunning() {
  const std::uint32_t state = host_.serviceState(settings_.serviceName);
  // The host gives 0 for a service that is not installed; the pending states count as running.
  return state != 0 && state != SERVICE_STOPPED;
}

bool ScmServiceControl::startDispatching(ServiceEvents& events) {
  // Set before dispatch, because serviceMain runs while dispatch is still waiting and its posted
  // task uses events_.
  events_ = &events;
  if (host_.dispatch(settings_.serviceName, *this)) return true;
  // Back to null, so that finish and reportStopping take the program for one that does not run as
  // the service.
  events_ = nullptr;
  void* error = standardHandle(STD_ERROR_HANDLE);
  if (isConsole(error)) {
    writeText(error, fileNameOf(settings_.executablePath) +
                         ": not started by the service manager; run it here with --debug or "
                         "--interactive, or install the service with --install\n");
  }
  return false;
}

bool ScmServiceControl::writeEventLog(EntryType evtType, std::int32_t evtID,
                                      const std::string& text) {
  // The cast keeps the bits of a negative id: -1073741823 becomes 0xC0000001.
  return host_.reportEvent(settings_.serviceName, eventLogType(evtType),
                           static_cast<std::uint32_t>(evtID), text);
}

void ScmServiceControl::serviceMain() {
  host_.setStatus(SERVICE_START_PENDING, 0);
  // serviceMain returns without waiting for the start, which lets dispatch return; the outcome is
  // reported from the event thread.
  eventThread_.post([this] {
    bool success = false;
    events_->oSVC_Start(success);
    if (success) {
      // If control has already reported stop pending, reporting running now would take that back.
      if (!stopping_) host_.setStatus(SERVICE_RUNNING, 0);
      return;
    }
    // The service manager learns of the failure when the program has ended.
    startFailed_ = true;
    // A failed start leaves by the same route as a requested stop; startFailed_ is what makes
    // finish report it as a failure.
    eventThread_.post([this] { events_->oSVC_Stop(); });
  });
}

void ScmServiceControl::control(std::uint32_t code) {
  if (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_SHUTDOWN) return;
  // The exchange lets only the first control through: a shutdown after a stop finds true and
  // returns, so oSVC_Stop is not posted twice from here.
  if (finished_ || stopping_.exchange(true)) return;
  host_.setStatus(SERVICE_STOP_PENDING, 0);
  eventThread_.post([this] { events_->oSVC_Stop(); });
}

void ScmServiceControl::reportStopping(std::chrono::milliseconds waitHint) {
  if (events_ == nullptr || finished_) return;
  host_.setStopPending(waitHint);
}

void ScmServiceControl::finish() {
  if (events_ == nullptr || finished_.exchange(true)) return;
  // After a failed start the code is 1, otherwise 0. This comes before endDispatch, since the
  // dispatcher returns only once the service is reported stopped.
  host_.setStatus(SERVICE_STOPPED, startFailed_ ? kStartFailed : 0);
  host_.endDispatch();
}

}  // namespace drennik::win32
