// What an operator asks of the program besides running it: the commands
// that only print (--version, --help, --check, --status, --metrics), and the
// requests that reach a running instance (the control channel, the reopening
// of the log file).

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
    platform_.desktop.writeOutput(ini.path() + ": error: INI file not found: " + ini.path() + "\n");
    exitCode_ = exit_code::kFailure;
    return;
  }
  const std::vector<Finding> findings = CheckConfiguration(ini);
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

StatusSource TCPClientSvc::statusSource() const {
  return StatusSource{platform_.process.exeName(),
                      mode_,
                      platform_.process.programFolder(),
                      platform_.clock.unixNow(),
                      startedAt_,
                      &linksWithState(),
                      &linkSlots_};
}

std::string TCPClientSvc::controlReply(const std::string& request) {
  if (request == "status") return statusText(statusSource(), platform_.clock);
  if (request == "metrics") return metricsText(statusSource());
  return "unknown request \"" + request + "\": ask for status or metrics\n";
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
