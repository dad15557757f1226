/*
 * Installs and removes the program as a systemd service and, when systemd started it, reports its
 * state over the notify socket. Managing goes through SystemdHost for privileges, the unit folder
 * and systemctl, and leaves the reason of a failure in lastFailure_. Running goes through the
 * event thread: startDispatching() ties SIGTERM to the stop and posts the start, and reportAlive()
 * sends the sign of life for the watchdog. An empty notifySocket is taken to mean that systemd did
 * not start the program, and turns both of these off.
 */
#include "platform/posix/systemd_service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/posix/process_runner.h"
#include "platform/posix/runtime_folder.h"
#include "platform/posix/systemd_unit.h"
#include "platform/posix/write_all.h"

namespace drennik::posix {

namespace {

// Writes the whole text to a new file beside `path` and renames it over
// `path`, so that systemd never reads half a unit. 0, or the errno of the
// step that failed.
int writeFileAtomically(const std::string& path, const std::string& text) {
  // A name beside the target is in the same folder, so rename can replace the target in one step.
  // A leftover from an earlier run is truncated by the open.
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, text.data(), text.size());
  // The mode is set explicitly: the umask may have narrowed it.
  if (error == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
  // The descriptor is closed whatever happened before, and the first error is the one kept. The
  // rename comes only after a successful write, fsync and close.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool RealSystemdHost::privileged() { return ::geteuid() == 0; }

bool RealSystemdHost::booted() {
  // systemd makes this folder when it runs as the init system; an installed systemctl alone would
  // not prove that.
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

int RealSystemdHost::systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Only standard output is silenced; error messages of systemctl still reach this process's
  // standard error.
  return runProgram(argv, true);
}

std::string RealSystemdHost::unitFolder() { return "/etc/systemd/system"; }

// eventLog_ is built from settings_, because the parameter has been moved from. Members are
// initialised in the order of their declaration, so settings_ must be declared before eventLog_.
SystemdServiceControl::SystemdServiceControl(SystemdHost& host, EventThread& eventThread,
                                             SystemdSettings settings)
    : host_(host),
      eventThread_(eventThread),
      settings_(std::move(settings)),
      eventLog_(settings_.serviceName, settings_.journalSocket) {}

std::string SystemdServiceControl::unitPath() { return host_.unitFolder() + "/" + unitName(); }

// The result is false so that a caller can record the reason and give up in one return statement.
bool SystemdServiceControl::failed(std::string reason) {
  lastFailure_ = std::move(reason);
  return false;
}

bool SystemdServiceControl::manageable() {
  try {
    if (!host_.privileged()) return failed("managing a system service needs root");
    if (!host_.booted()) {
      return failed("systemd does not run this host (it is not the init system)");
    }
    return true;
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

bool SystemdServiceControl::systemctlSucceeds(const std::vector<std::string>& arguments) {
  // A negative status means that there is no exit status to report. Otherwise the reason names the
  // whole command, such as "systemctl daemon-reload failed with status 1".
  const int status = host_.systemctl(arguments);
  if (status == 0) return true;
  std::string command = "systemctl";
  for (const auto& argument : arguments) command += " " + argument;
  return failed(status < 0 ? "cannot run systemctl"
                           : command + " failed with status " + std::to_string(status));
}

// daemon-reload comes between the write and enable, so that systemd knows the new text first. The
// service is enabled but not started. A failed step leaves the work of the earlier ones in place,
// and installing again writes over the unit.
bool SystemdServiceControl::install() {
  try {
    lastFailure_.clear();
    if (!manageable()) return false;
    const auto unit = serviceUnitText(settings_.displayName, settings_.executablePath,
                                      serviceUserFor(programFolderOf(settings_.executablePath)));
    if (!unit) {
      return failed("the path " + settings_.executablePath +
                    " cannot be written in a unit file (quotes, backslashes or control "
                    "characters); move the program to another folder");
    }
    if (const int error = writeFileAtomically(unitPath(), *unit)) {
      return failed("cannot write " + unitPath() + ": " + std::strerror(error));
    }
    return systemctlSucceeds({"daemon-reload"}) &&
           systemctlSucceeds({"--quiet", "enable", unitName()});
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

// disable runs while the unit file still exists, and the last reload makes systemd take note of
// the deletion. No step here asks a running service to stop.
bool SystemdServiceControl::remove() {
  try {
    lastFailure_.clear();
    if (!manageable()) return false;
    const std::string path = unitPath();
    if (::access(path.c_str(), F_OK) != 0) {
      return failed("the service is not installed (there is no " + path + ")");
    }
    if (!systemctlSucceeds({"--quiet", "disable", unitName()})) return false;
    if (::unlink(path.c_str()) != 0) {
      return failed("cannot delete " + path + ": " + std::strerror(errno));
    }
    return systemctlSucceeds({"daemon-reload"});
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

bool SystemdServiceControl::isRunning() {
  if (!host_.booted()) return false;
  const int status = host_.systemctl({"is-active", "--quiet", unitName()});
  // Thrown rather than returned as false, so that a question without an answer is not taken for a
  // stopped service.
  if (status < 0) throw std::runtime_error("cannot run systemctl to ask for " + unitName());
  return status == 0;
}

bool SystemdServiceControl::startDispatching(ServiceEvents& events) {
  if (settings_.notifySocket.empty()) {
    // The hint is for a person at a terminal; elsewhere the false result is the only sign.
    if (::isatty(STDERR_FILENO) == 1) {
      const std::string name = baseName(settings_.executablePath);
      std::fprintf(stderr,
                   "%s: not started by systemd; run it here with --debug or --interactive, "
                   "or install the service with --install\n",
                   name.c_str());
    }
    return false;
  }
  // SIGTERM gets its handler before the start is posted, so that a stop asked for during startup
  // has somewhere to go. The closures hold this and events by reference, so both must outlive the
  // dispatching.
  eventThread_.onSignals({SIGTERM}, [this, &events] {
    notify("STOPPING=1");
    events.oSVC_Stop();
  });
  // The start is posted, so true from this method does not say that the start succeeded; READY=1
  // is sent only once oSVC_Start has reported success.
  eventThread_.post([this, &events] {
    bool success = false;
    events.oSVC_Start(success);
    if (success) {
      notify("READY=1");
      return;
    }
    // systemd sees the program end before READY=1: the start failed.
    notify("STATUS=Start failed; see the log file and the journal");
    // The stop is posted as a task of its own instead of being called within the start.
    eventThread_.post([&events] { events.oSVC_Stop(); });
  });
  return true;
}

bool SystemdServiceControl::writeEventLog(EntryType evtType, std::int32_t evtID,
                                          const std::string& text) {
  return eventLog_.write(static_cast<std::int16_t>(evtType), evtID, text);
}

bool SystemdServiceControl::writeLinkEventLog(EntryType evtType, std::int32_t evtID,
                                              const std::string& text, std::int16_t linkIndex,
                                              const std::string& peer) {
  return eventLog_.write(static_cast<std::int16_t>(evtType), evtID, text, linkIndex, peer);
}

void SystemdServiceControl::reportAlive(const std::string& status) {
  if (settings_.notifySocket.empty()) return;
  try {
    // The watchdog line is part of each message, the status only when it differs from the last: a
    // first "busy" gives WATCHDOG=1 with STATUS=busy, a second gives WATCHDOG=1 alone.
    std::string state = "WATCHDOG=1";
    if (status != lastStatus_) {
      state += "\nSTATUS=" + status;
      lastStatus_ = status;
    }
    notify(state, false);
  } catch (...) {
    // The next tick tries again.
  }
}

void SystemdServiceControl::notify(const std::string& state, bool wait) {
  sendDatagram(settings_.notifySocket, state, wait);
}

}  // namespace drennik::posix
