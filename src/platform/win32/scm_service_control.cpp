#include "platform/win32/scm_service_control.h"

#include <windows.h>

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

ScmServiceControl::ScmServiceControl(ServiceManagerHost& host, EventThread& eventThread,
                                     ScmSettings settings)
    : host_(host), eventThread_(eventThread), settings_(std::move(settings)) {}

ScmServiceControl::~ScmServiceControl() { finish(); }

bool ScmServiceControl::install() {
  try {
    const ServiceRegistration registration{settings_.serviceName, settings_.displayName,
                                           settings_.description,
                                           "\"" + settings_.executablePath + "\""};
    if (host_.createService(registration) != ERROR_SUCCESS) return false;
    // Without the source, entries are stored all the same, but shown
    // without their message text.
    host_.registerEventSource(settings_.serviceName, settings_.executablePath);
    return true;
  } catch (...) {
    return false;
  }
}

bool ScmServiceControl::remove() {
  try {
    if (host_.deleteService(settings_.serviceName) != ERROR_SUCCESS) return false;
    host_.deregisterEventSource(settings_.serviceName);
    return true;
  } catch (...) {
    return false;
  }
}

bool ScmServiceControl::isRunning() {
  const std::uint32_t state = host_.serviceState(settings_.serviceName);
  return state != 0 && state != SERVICE_STOPPED;
}

bool ScmServiceControl::startDispatching(ServiceEvents& events) {
  events_ = &events;
  if (host_.dispatch(settings_.serviceName, *this)) return true;
  events_ = nullptr;
  return false;
}

void ScmServiceControl::writeEventLog(EntryType evtType, std::int32_t evtID,
                                      const std::string& text) {
  host_.reportEvent(settings_.serviceName, eventLogType(evtType), static_cast<std::uint32_t>(evtID),
                    text);
}

void ScmServiceControl::serviceMain() {
  host_.setStatus(SERVICE_START_PENDING, 0);
  eventThread_.post([this] {
    bool success = false;
    events_->oSVC_Start(success);
    if (success) {
      if (!stopping_) host_.setStatus(SERVICE_RUNNING, 0);
      return;
    }
    // The service manager learns of the failure when the program has ended.
    startFailed_ = true;
    eventThread_.post([this] { events_->oSVC_Stop(); });
  });
}

void ScmServiceControl::control(std::uint32_t code) {
  if (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_SHUTDOWN) return;
  if (finished_ || stopping_.exchange(true)) return;
  host_.setStatus(SERVICE_STOP_PENDING, 0);
  eventThread_.post([this] { events_->oSVC_Stop(); });
}

void ScmServiceControl::finish() {
  if (events_ == nullptr || finished_.exchange(true)) return;
  host_.setStatus(SERVICE_STOPPED, startFailed_ ? kStartFailed : 0);
  host_.endDispatch();
}

}  // namespace drennik::win32
