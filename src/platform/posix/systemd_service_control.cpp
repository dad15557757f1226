#include "platform/posix/systemd_service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "platform/posix/process_runner.h"
#include "platform/posix/systemd_unit.h"
#include "platform/posix/write_all.h"

namespace drennik::posix {

namespace {

// Writes the whole text to a new file beside `path` and renames it over
// `path`, so that systemd never reads half a unit. False on any failure.
bool writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text.data(), text.size()) == 0;
  // The mode is set explicitly: the umask may have narrowed it.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool RealSystemdHost::privileged() { return ::geteuid() == 0; }

bool RealSystemdHost::booted() {
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

int RealSystemdHost::systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, true);
}

std::string RealSystemdHost::unitFolder() { return "/etc/systemd/system"; }

SystemdServiceControl::SystemdServiceControl(SystemdHost& host, EventThread& eventThread,
                                             SystemdSettings settings)
    : host_(host),
      eventThread_(eventThread),
      settings_(std::move(settings)),
      eventLog_(settings_.serviceName, settings_.journalSocket) {}

std::string SystemdServiceControl::unitPath() { return host_.unitFolder() + "/" + unitName(); }

bool SystemdServiceControl::manageable() {
  try {
    return host_.privileged() && host_.booted();
  } catch (...) {
    return false;
  }
}

bool SystemdServiceControl::install() {
  try {
    if (!manageable()) return false;
    const auto unit = serviceUnitText(settings_.displayName, settings_.executablePath);
    if (!unit || !writeFileAtomically(unitPath(), *unit)) return false;
    return host_.systemctl({"daemon-reload"}) == 0 &&
           host_.systemctl({"--quiet", "enable", unitName()}) == 0;
  } catch (...) {
    return false;
  }
}

bool SystemdServiceControl::remove() {
  try {
    if (!manageable()) return false;
    const std::string path = unitPath();
    if (::access(path.c_str(), F_OK) != 0) return false;
    if (host_.systemctl({"--quiet", "disable", unitName()}) != 0) return false;
    if (::unlink(path.c_str()) != 0) return false;
    return host_.systemctl({"daemon-reload"}) == 0;
  } catch (...) {
    return false;
  }
}

bool SystemdServiceControl::isRunning() {
  if (!host_.booted()) return false;
  const int status = host_.systemctl({"is-active", "--quiet", unitName()});
  if (status < 0) throw std::runtime_error("cannot run systemctl to ask for " + unitName());
  return status == 0;
}

bool SystemdServiceControl::startDispatching(ServiceEvents& events) {
  if (settings_.notifySocket.empty()) {
    if (::isatty(STDERR_FILENO) == 1) {
      const std::string name = baseName(settings_.executablePath);
      std::fprintf(stderr,
                   "%s: not started by systemd; run it here with --debug or --interactive, "
                   "or install the service with --install\n",
                   name.c_str());
    }
    return false;
  }
  eventThread_.onSignals({SIGTERM}, [this, &events] {
    notify("STOPPING=1");
    events.oSVC_Stop();
  });
  eventThread_.post([this, &events] {
    bool success = false;
    events.oSVC_Start(success);
    if (success) {
      notify("READY=1");
      return;
    }
    // systemd sees the program end before READY=1: the start failed.
    notify("STATUS=Start failed; see the log file and the journal");
    eventThread_.post([&events] { events.oSVC_Stop(); });
  });
  return true;
}

bool SystemdServiceControl::writeEventLog(std::int16_t evtType, std::int32_t evtID,
                                          const std::string& text) {
  return eventLog_.write(evtType, evtID, text);
}

void SystemdServiceControl::notify(const std::string& state) {
  sendDatagram(settings_.notifySocket, state);
}

}  // namespace drennik::posix
