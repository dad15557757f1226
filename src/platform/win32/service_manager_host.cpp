// RealServiceManagerHost: the advapi32 calls behind ScmServiceControl.
//
// StartServiceCtrlDispatcherW blocks its thread for the life of the service
// and calls ServiceMain, which takes no context, on a thread of its own; so
// the one service of the process lives in a static Dispatch, and dispatch()
// waits on it until the service manager has either started the service or
// refused the connection.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <vector>

#include "platform/win32/scm_service_control.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {

namespace {

// Pending states may take this long: the start finalises the leftover files
// of the data folder, the stop flushes the open ones.
constexpr DWORD kWaitHintMs = 30000;
// The longest endDispatch waits for the dispatcher before it lets the thread go.
constexpr auto kDispatcherEnd = std::chrono::seconds(10);

// What the service manager's threads and the callers of the host share. The mutex guards status,
// checkPoint, started and ended; name and main are written before the dispatcher thread starts and
// are read without it afterwards.
struct Dispatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::wstring name;
  ServiceMain* main = nullptr;
  // Null until serviceMainEntry has registered the handler; reportStatus does nothing until then.
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkPoint = 0;
  bool started = false;
  bool ended = false;
};

Dispatch& dispatchState() {
  static Dispatch dispatch;
  return dispatch;
}

// Runs on the dispatcher's thread, so it must return promptly; ScmServiceControl::control only
// reports and posts. Interrogate needs no more than NO_ERROR, as the service manager already has
// the last reported status.
DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, void* /*eventData*/,
                            void* context) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The context is the ServiceMain pointer given at registration. It must have exactly that
      // type, because a pointer to a derived class passed as void* could point elsewhere in the
      // object.
      static_cast<ServiceMain*>(context)->control(control);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Registers the handler before calling serviceMain, so that the first status report has a handle
// to go to. Returning from here does not end the service; only the status SERVICE_STOPPED does.
void WINAPI serviceMainEntry(DWORD /*argc*/, wchar_t** /*argv*/) {
  Dispatch& dispatch = dispatchState();
  {
    const std::lock_guard lock(dispatch.mutex);
    dispatch.status =
        ::RegisterServiceCtrlHandlerExW(dispatch.name.c_str(), controlHandler, dispatch.main);
  }
  // Called without the lock: serviceMain reports a status, and reportStatus locks the same mutex,
  // which is not recursive.
  dispatch.main->serviceMain();
  {
    const std::lock_guard lock(dispatch.mutex);
    // Set only after serviceMain has returned, so dispatch gives true with the start already
    // posted.
    dispatch.started = true;
  }
  dispatch.changed.notify_all();
}

// A service manager handle, closed when it goes.
struct ScHandle {
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE handle;
};

// The restarts, then none: the last action stands for every later failure.
void setFailureActions(SC_HANDLE service, const FailureActions& onFailure) {
  // With a delay of 60 seconds and 2 restarts, the list is restart after 60000 ms, the same again,
  // then none: three actions. The reset period stays in seconds, so 24 hours become 86400.
  const auto delayMs = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(onFailure.restartDelay).count());
  std::vector<SC_ACTION> actions(static_cast<std::size_t>(onFailure.restarts),
                                 SC_ACTION{SC_ACTION_RESTART, delayMs});
  actions.push_back(SC_ACTION{SC_ACTION_NONE, 0});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(onFailure.resetPeriod.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  // A start that fails, with the service stopped and its exit code set, is
  // a failure too, not only an end without a stop.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

std::wstring eventSourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + widen(source);
}

}  // namespace

RealServiceManagerHost::~RealServiceManagerHost() {
  // Opened by the first reportEvent; null when no entry was written.
  if (eventSource_ != nullptr) ::DeregisterEventSource(eventSource_);
  // Destroying a joinable std::thread would terminate the process. The thread uses the static
  // Dispatch and not this object, so it may outlive the host.
  if (dispatcher_.joinable()) dispatcher_.detach();
}

std::uint32_t RealServiceManagerHost::createService(const ServiceRegistration& registration) {
  // Each ScHandle closes itself on every return. The service is declared after the manager and so
  // is closed before it.
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.handle == nullptr) return ::GetLastError();
  const ScHandle service(::CreateServiceW(
      manager.handle, widen(registration.serviceName).c_str(),
      // SERVICE_START, since a restart among the failure actions needs it.
      widen(registration.displayName).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      widen(registration.commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  // The error is read into the return value before the manager's handle is closed, so closing
  // cannot change it.
  if (service.handle == nullptr) return ::GetLastError();
  // A copy that can be written to, because the structure takes a non-const pointer.
  std::wstring description = widen(registration.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  // The service is there without its description too.
  ::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
  setFailureActions(service.handle, registration.onFailure);
  return ERROR_SUCCESS;
}

std::uint32_t RealServiceManagerHost::deleteService(const std::string& serviceName) {
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return ::GetLastError();
  const ScHandle service(::OpenServiceW(manager.handle, widen(serviceName).c_str(), DELETE));
  if (service.handle == nullptr) return ::GetLastError();
  // This marks the service for deletion; it goes once it has stopped and the last open handle to
  // it is closed, this one included.
  return ::DeleteService(service.handle) ? ERROR_SUCCESS : ::GetLastError();
}

std::uint32_t RealServiceManagerHost::serviceState(const std::string& serviceName) {
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) failWithLastError("open", "the service manager");
  const ScHandle service(
      ::OpenServiceW(manager.handle, widen(serviceName).c_str(), SERVICE_QUERY_STATUS));
  if (service.handle == nullptr) {
    // A missing service is an answer, not a failure. 0 cannot be mistaken for a state, since
    // SERVICE_STOPPED is 1.
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return 0;
    failWithLastError("open the service", serviceName);
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.handle, SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    failWithLastError("ask for the state of the service", serviceName);
  }
  return status.dwCurrentState;
}

std::uint32_t RealServiceManagerHost::registerEventSource(const std::string& source,
                                                          const std::string& messageFile) {
  HKEY key = nullptr;
  // Opens the key if it exists already, so registering again overwrites the values of an earlier
  // installation.
  LSTATUS result = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str(), 0, nullptr,
                                     0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return static_cast<std::uint32_t>(result);
  const std::wstring file = widen(messageFile);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the terminating null: a path of 20 characters gives 21 * 2 =
  // 42.
  result = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (result == ERROR_SUCCESS) {
    result = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  return static_cast<std::uint32_t>(result);
}

std::uint32_t RealServiceManagerHost::deregisterEventSource(const std::string& source) {
  // Registry calls return their error code directly, so GetLastError plays no part here or in
  // registerEventSource.
  return static_cast<std::uint32_t>(
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str()));
}

bool RealServiceManagerHost::reportEvent(const std::string& source, std::uint16_t type,
                                         std::uint32_t id, const std::string& text) noexcept {
  try {
    // The handle is opened for the first source and kept for later entries, so every call has to
    // name the same source.
    if (eventSource_ == nullptr) {
      eventSource_ = ::RegisterEventSourceW(nullptr, widen(source).c_str());
      if (eventSource_ == nullptr) return false;
    }
    const std::wstring wide = widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    // Category 0, no user and no raw data, just the one string. The strings array points into
    // wide, which has to live until the call returns.
    return ::ReportEventW(eventSource_, type, 0, id, nullptr, 1, 0, strings, nullptr) != 0;
  } catch (...) {
    return false;  // no memory for the text
  }
}

bool RealServiceManagerHost::dispatch(const std::string& serviceName, ServiceMain& main) {
  Dispatch& dispatch = dispatchState();
  // The name and main must be in place before the thread starts, as it reads both without the
  // lock. They live in the static state because the service table and the handler keep using them
  // after this call.
  dispatch.name = widen(serviceName);
  dispatch.main = &main;
  dispatcher_ = std::thread([&dispatch] {
    // The entry of nulls ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), serviceMainEntry}, {nullptr, nullptr}};
    // Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the
    // service manager did not start this process.
    ::StartServiceCtrlDispatcherW(table);
    {
      // Reached in two cases: the connection was refused, or the service has been reported
      // stopped.
      const std::lock_guard lock(dispatch.mutex);
      dispatch.ended = true;
    }
    dispatch.changed.notify_all();
  });
  std::unique_lock lock(dispatch.mutex);
  // The flags are tested under the lock, so a notification sent before the wait begins is not
  // lost. A refused connection sets only ended; a started service sets started, and its thread
  // runs on until endDispatch.
  dispatch.changed.wait(lock, [&dispatch] { return dispatch.started || dispatch.ended; });
  if (dispatch.started) return true;
  lock.unlock();
  // The thread has nothing left to do but notify, so the join is short, and dispatcher_ is free
  // for another attempt.
  dispatcher_.join();
  return false;
}

namespace {

// The lock covers the call to SetServiceStatus too, so reports from different threads go out whole
// and with their checkpoints in order.
void reportStatus(std::uint32_t state, std::uint32_t exitCode, DWORD waitHintMs) {
  Dispatch& dispatch = dispatchState();
  const std::lock_guard lock(dispatch.mutex);
  if (dispatch.status == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the service manager sends neither during
  // a pending start or stop.
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // Exit code 1 goes out as ERROR_SERVICE_SPECIFIC_ERROR with 1 beside it; the specific code
  // counts only together with that error.
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // Each pending report must raise the checkpoint to show progress. A start takes 1, running
  // reports 0, and the stop goes on with 2, 3 and so on, as the counter is not reset.
  status.dwCheckPoint = pending ? ++dispatch.checkPoint : 0;
  status.dwWaitHint = pending ? waitHintMs : 0;
  ::SetServiceStatus(dispatch.status, &status);
}

}  // namespace

void RealServiceManagerHost::setStatus(std::uint32_t state, std::uint32_t exitCode) {
  reportStatus(state, exitCode, kWaitHintMs);
}

void RealServiceManagerHost::setStopPending(std::chrono::milliseconds waitHint) {
  // Each call is a new report with the next checkpoint, so a long stop can be extended by calling
  // it repeatedly.
  reportStatus(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(waitHint.count()));
}

void RealServiceManagerHost::endDispatch() {
  // Nothing to wait for when dispatch was not called or was refused, as the thread is then joined
  // already.
  if (!dispatcher_.joinable()) return;
  Dispatch& dispatch = dispatchState();
  std::unique_lock lock(dispatch.mutex);
  // The wait releases the mutex, which the dispatcher needs in order to set ended.
  const bool ended =
      dispatch.changed.wait_for(lock, kDispatcherEnd, [&dispatch] { return dispatch.ended; });
  lock.unlock();
  // A dispatcher that does not let go must not hold the program's end.
  if (ended) {
    dispatcher_.join();
  } else {
    dispatcher_.detach();
  }
}

}  // namespace drennik::win32
