// What an operator asks of the program besides running it: the commands
// that only print (--version, --help, --check, --status, --metrics), and the
// requests that reach a running instance (the control channel, the reopening
// of the log file).

#include <algorithm>
#include <exception>

#include "service/configuration.h"
#include "service/configuration_check.h"
#include "service/exit_codes.h"
#include "service/ini_file.h"
#include "service/tcp_client_svc.h"
#include "version.h"

namespace drennik {

namespace {

// The option table of --help, as this system has it. Each option is
// matched whole, after blanks around it are removed, in any letter case.
std::string optionTable(const ServiceHelp& service, bool asksInstances) {
  return std::string(
             "  (none)           run as the service; only the service manager starts it so\n"
             "  --install        ") +
         service.install +
         ", and say how it went\n"
         "  --remove         remove the service unless it is running\n"
         "  --silentinstall  install the service, showing nothing\n"
         "  --silentremove   remove the service unless it is running, showing nothing\n"
         "  --debug          run in the foreground, showing nothing; " +
         service.foregroundEnd +
         "\n"
         "  --interactive    run in the foreground, showing every event entry\n"
         "  --check          read the INI file as the start does and list every problem\n" +
         (asksInstances
              ? "  --status         show the links of the instance running in this program folder\n"
                "  --metrics        the same counters in the Prometheus text format\n"
              : "") +
         "  --version        show the version\n"
         "  --help           show this help\n";
}

}  // namespace

bool TCPClientSvc::runPrintingCommand(const std::string& argument) {
  const std::string program = platform_.process.exeName();
  if (argument == "--version") {
    platform_.desktop.writeOutput(program + " " + version::kText + " (" + kDisplayName + ")\n");
  } else if (argument == "--help") {
    // Where no instance can be asked, neither the asking options nor their
    // exit status are shown.
    const bool asksInstances = platform_.control != nullptr;
    platform_.desktop.writeOutput(
        "Usage: " + program + " [OPTION]\n" + kDisplayName + " " + version::kText +
        ": collects the call tickets of PBXs.\n\n" +
        optionTable(platform_.serviceControl.help(), asksInstances) + "\nBeside the executable: " +
        iniBaseName(program) + ".ini (the configuration), drennik.log,\nand data" +
        platform_.process.pathSeparator() + " with the ticket files.\n" +
        (asksInstances
             ? "Exit status: 0 success, 1 failure, 2 invalid argument, 3 no instance runs here\n"
               "(--status, --metrics), 4 another instance runs here.\n"
             : "Exit status: 0 success, 1 failure, 2 invalid argument, 4 another instance runs\n"
               "here.\n"));
  } else if (argument == "--check") {
    checkConfiguration();
  } else if (argument == "--status" || argument == "--metrics") {
    askRunningInstance(argument.substr(2));
  } else {
    return false;
  }
  return true;
}

void TCPClientSvc::checkConfiguration() {
  IniFile ini(platform_.files);
  ini.setPath(iniPath());
  if (ini.load() < 1) {
    platform_.desktop.writeOutput(ini.path() + ": error: " + ini.loadFailure() + "\n");
    exitCode_ = exit_code::kFailure;
    return;
  }
  std::vector<Finding> findings = CheckConfiguration(ini);
  if (platform_.account != nullptr) {
    const std::vector<Finding> needs = checkStartNeeds(ini);
    findings.insert(findings.end(), needs.begin(), needs.end());
  }
  platform_.desktop.writeOutput(formatFindings(ini.path(), findings));
  if (startWouldFail(findings)) exitCode_ = exit_code::kFailure;
}

void TCPClientSvc::askRunningInstance(const std::string& request) {
  const std::string program = platform_.process.exeName();
  if (platform_.control == nullptr) {
    platform_.desktop.writeErrorOutput(program + ": --" + request +
                                       " is not available on this platform\n");
    exitCode_ = exit_code::kFailure;
    return;
  }
  try {
    const auto reply = platform_.control->ask(request);
    if (!reply) {
      platform_.desktop.writeErrorOutput(program + ": no instance is running in " +
                                         platform_.process.programFolder() + "\n");
      exitCode_ = exit_code::kNotRunning;
      return;
    }
    platform_.desktop.writeOutput(*reply);
  } catch (const std::exception& failure) {
    platform_.desktop.writeErrorOutput(program + ": " + failure.what() + "\n");
    exitCode_ = exit_code::kFailure;
  }
}

// Status requests are an addition to collecting tickets: a channel that
// cannot be opened is reported and the run goes on without it.
void TCPClientSvc::openControlChannel(bool reopenOnRequest) {
  if (platform_.control == nullptr) return;
  try {
    if (reopenOnRequest) platform_.control->watchLogReopen([this] { reopenLogFile(); });
    platform_.control->listen(*this);
  } catch (const std::exception& failure) {
    LogEvent(evt::kWarning, evt::kFailure,
             {"Control socket not available: " + std::string(failure.what()),
              "--status and --metrics cannot reach this instance."});
  }
}

// A full disk pauses every link; a held chunk pauses its own; a link the
// connect sweep left out for want of descriptors reads nothing either.
PauseReason TCPClientSvc::pauseReasonOf(const ClientSocket& link) const {
  if (store_.spaceLow() && link.readingPaused()) return PauseReason::kDiskFull;
  if (store_.holds(link.index())) return PauseReason::kWriteFailure;
  if (std::binary_search(leftOutLast_.begin(), leftOutLast_.end(), link.index())) {
    return PauseReason::kDescriptors;
  }
  return PauseReason::kNone;
}

// Every field is set, since `snapshot` holds the values of an earlier one;
// strings are assigned into, so that they keep their room.
void TCPClientSvc::statusSnapshot(StatusSnapshot& snapshot) const {
  snapshot.program = platform_.process.exeName();
  snapshot.mode = mode_;
  snapshot.folder = platform_.process.programFolder();
  snapshot.running = running_;
  snapshot.now = platform_.clock.unixNow();
  snapshot.started = startedAt_;
  snapshot.reserveSize = store_.reserveSize();
  snapshot.reserveLeft = store_.reserveLeft();
  snapshot.reserveInUseSince = store_.spaceLowSince();
  snapshot.freeSpace = -1;
  if (dataFolderMade_) {
    try {
      snapshot.freeSpace = static_cast<std::int64_t>(platform_.files.freeSpace(DataFolder_));
    } catch (const std::exception&) {
      // Unknown: the folder is gone, and its own entry says so.
    }
  }
  snapshot.unfinalised.clear();
  for (const auto& [path, since] : finalisation_.unfinalised()) {
    snapshot.unfinalised.push_back({path, since});
  }
  std::stable_sort(snapshot.unfinalised.begin(), snapshot.unfinalised.end(),
                   [](const StuckFile& a, const StuckFile& b) { return a.since < b.since; });
  snapshot.rotations = rotations_;
  // The start's own pass is no rotation.
  snapshot.lastRotationMilliseconds = rotations_ > 0 ? finalisation_.lastPassMilliseconds() : -1;
  snapshot.heldBytes = store_.heldBytes();
  snapshot.openFileLimit = platform_.process.openFileLimit();
  const std::vector<ClientSocket*>& links = linksWithState();
  snapshot.links.resize(links.size());
  for (std::size_t at = 0; at < links.size(); ++at) {
    const ClientSocket* link = links[at];
    const LinkSlot& linkSlot = linkSlots_[static_cast<std::size_t>(link->index())];
    const LinkStats& stats = linkSlot.stats;
    LinkSnapshot& shown = snapshot.links[at];
    shown.index = link->index();
    shown.peer.assign(link->remoteHost()).append(":").append(std::to_string(link->remotePort()));
    shown.state = stateName(link->state());
    shown.up = link->state() == SocketState::kConnected;
    shown.stateSince = stats.stateSince == 0 ? startedAt_ : stats.stateSince;
    shown.downSince = stats.downSince;
    shown.lastError = stats.lastError;
    shown.lastErrorAt = stats.lastErrorAt;
    shown.paused = pauseReasonOf(*link);
    shown.heldBytes = store_.heldBytesOf(link->index());
    shown.connects = stats.connects;
    shown.disconnects = stats.disconnects;
    shown.errors = stats.errors;
    shown.busyAnswers = stats.busyAnswers;
    shown.keepAlives = stats.keepAlives;
    shown.records = stats.records;
    shown.bytes = stats.bytes;
    shown.lastTicket = stats.lastTicket;
    if (linkSlot.fileOpen) {
      shown.openFile = stats.fileName;
    } else {
      shown.openFile.clear();
    }
  }
}

std::string TCPClientSvc::publishStatus() {
  StatusSnapshot snapshot = board_.takeSpare();
  statusSnapshot(snapshot);
  std::string summary = summaryLine(snapshot);
  board_.publish(std::move(snapshot));
  return summary;
}

// The event thread does nothing per request: thousands of links make a
// text of milliseconds, and clients that ask without pause would keep the
// links waiting.
std::string TCPClientSvc::controlReply(const std::string& request) {
  if (request == "status") return board_.status();
  if (request == "metrics") return board_.metrics();
  return "unknown request \"" + request + "\": ask for status or metrics\n";
}

// Like the control channel, the endpoint is an addition to collecting
// tickets: one that cannot listen is reported and the run goes on.
void TCPClientSvc::openStatusEndpoint() {
  if (settings_.status_host.empty() || statusEndpointOpen_) return;
  const std::string where = settings_.status_host + ":" + std::to_string(settings_.status_port);
  if (platform_.statusEndpoint == nullptr) {
    LogEvent(evt::kWarning, evt::kFailure,
             {"[Status] listen = " + where + ": this platform has no HTTP endpoint."});
    return;
  }
  try {
    platform_.statusEndpoint->start(settings_.status_host, settings_.status_port, board_);
    statusEndpointOpen_ = true;
    LogEvent(evt::kSuccess, evt::kNormal,
             {"Metrics and health served on http://" + where + "/metrics and /health"});
  } catch (const std::exception& failure) {
    LogEvent(evt::kWarning, evt::kFailure,
             {"The status endpoint cannot listen on " + where + ": " + failure.what(),
              "Metrics and health are not served over HTTP; --status and --metrics still "
              "work."});
  }
}

void TCPClientSvc::closeStatusEndpoint() {
  if (!statusEndpointOpen_) return;
  statusEndpointOpen_ = false;
  try {
    platform_.statusEndpoint->stop();
  } catch (...) {
    // The threads are gone either way.
  }
}

// The first line of the new file says why it begins there; the journal
// needs no entry for a daily rotation.
void TCPClientSvc::reopenLogFile() {
  try {
    logFile().reopen();
    logFile().write({"Log file reopened"});
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "ReopenLogFile");
  }
}

}  // namespace drennik
