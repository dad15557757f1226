/*
 * Starts the program in the way its command line asks for and takes it down again. Form_Load deals
 * with printing commands first, then sets up the log, claims the program folder and takes one
 * branch. One-shot commands end in Unload at once; a service, interactive or debug run that
 * started returns still loaded, and a later stop or window callback ends it. Failures meet in one
 * catch that reports them, sets the exit status and unloads.
 */
#include <exception>
#include <stdexcept>

#include "service/ascii_text.h"
#include "service/exit_codes.h"
#include "service/tcp_client_svc.h"

namespace drennik {

namespace {

// A refusal of start-up: the failure text that is reported, and the exit
// status that tells a script which refusal it was.
class Refusal : public std::runtime_error {
 public:
  // The text becomes what() and is also what ErrorHandler gets; the explanation goes to the user
  // alone.
  Refusal(const std::string& text, int exitCode, std::string explanation)
      : std::runtime_error(text), exitCode_(exitCode), explanation_(std::move(explanation)) {}
  int exitCode() const { return exitCode_; }
  const std::string& explanation() const { return explanation_; }

 private:
  int exitCode_;
  std::string explanation_;
};

}  // namespace

void TCPClientSvc::Form_Load() {
  startedAt_ = platform_.clock.unixNow();
  const std::string untrimmed = platform_.process.commandLine();
  // Leading and trailing space characters only; other white space stays.
  const std::string argument = lowerAscii(trimmed(untrimmed, " "));
  // Before the log set-up and the single-instance claim: these commands
  // only print, so they work beside a running instance and leave no entry.
  if (runPrintingCommand(argument)) {
    Unload();
    return;
  }
  try {
    setUpLogFile();
    platform_.desktop.setTaskVisible(true);
    // Claimed before the data folder is set or a control channel opened, so a second instance is
    // turned away before it gets to either.
    if (!platform_.process.claimSingleInstance()) {
      // Only a control channel lets --status reach the instance.
      const std::string status = platform_.control != nullptr ? " (" + platform_.process.exeName() +
                                                                    " --status shows its links)"
                                                              : "";
      throw Refusal("Service already running", exit_code::kAlreadyRunning,
                    "another instance runs in " + platform_.process.programFolder() + status);
    }
    const char separator = platform_.process.pathSeparator();
    DataFolder_ = platform_.process.programFolder() + separator + "data" + separator;
    finalisation_.setFolder(DataFolder_);

    if (argument == "--interactive" || argument == "--debug") {
      // Dropping the two dashes gives the mode names "interactive" and "debug".
      mode_ = argument.substr(2);
      if (argument == "--interactive") {
        showInteractiveWindow();
      } else {
        platform_.desktop.watchForegroundEnd([this] { Unload(); });
      }
      openControlChannel(argument == "--debug");
      // Stays false unless oSVC_Start sets it, so a start that returns early counts as failed.
      bool success = false;
      oSVC_Start(success);
      if (!success) {
        // Interactive mode has shown the entry already.
        if (argument == "--debug") tellUser("the start failed: " + lastFailure_);
        Unload();
      }
    } else if (argument == "--install") {
      if (platform_.serviceControl.install()) {
        platform_.desktop.messageBox(kProgramTitle, "Service installed successfully",
                                     BoxStyle::kInformation);
      } else {
        platform_.desktop.messageBox(kProgramTitle, "Service failed to install",
                                     BoxStyle::kWarning);
        // Sets the failing exit status as well, which is why this branch does not.
        explainServiceControlFailure();
      }
      Unload();
    } else if (argument == "--remove") {
      // Asked first, so that a running service is refused and remove() is never tried on it.
      if (platform_.serviceControl.isRunning()) {
        platform_.desktop.messageBox(kProgramTitle, "Service failed to remove: service is running",
                                     BoxStyle::kWarning);
        exitCode_ = exit_code::kFailure;
      } else if (platform_.serviceControl.remove()) {
        platform_.desktop.messageBox(kProgramTitle, "Service removed successfully",
                                     BoxStyle::kInformation);
      } else {
        platform_.desktop.messageBox(kProgramTitle, "Service failed to remove", BoxStyle::kWarning);
        explainServiceControlFailure();
      }
      Unload();
    } else if (argument == "--silentinstall") {
      // Shows nothing; the exit status still tells a script how it went.
      if (!platform_.serviceControl.install()) exitCode_ = exit_code::kFailure;
      Unload();
    } else if (argument == "--silentremove") {
      if (platform_.serviceControl.isRunning()) {
        // The silent form writes a log entry where --remove shows a box.
        LogEvent(evt::kWarning, evt::kFailure,
                 {"Service failed to remove: service is running.", "Stop service to remove."});
        exitCode_ = exit_code::kFailure;
      } else if (!platform_.serviceControl.remove()) {
        exitCode_ = exit_code::kFailure;
      }
      Unload();
    } else if (untrimmed.empty()) {
      // The branch tests the untrimmed text: a command line of blanks alone is refused below as an
      // invalid argument and does not start the service.
      mode_ = "service";
      if (platform_.serviceControl.startDispatching(*this)) {
        // No Unload on this path: the dispatcher holds this object, and oSVC_Stop unloads it.
        openControlChannel(true);
      } else {
        exitCode_ = exit_code::kFailure;
        Unload();
      }
    } else {
      throw Refusal("Invalid command-line argument", exit_code::kUsage,
                    "\"" + untrimmed + "\" is not an option (" + platform_.process.exeName() +
                        " --help lists them)");
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "Load");
    // Tells a refusal, which carries its own exit status, from other failures, which give
    // kFailure. An unknown option thus ends with 2, a second instance with 4.
    const auto* refusal = dynamic_cast<const Refusal*>(&failure);
    tellUser(refusal ? std::string(failure.what()) + ": " + refusal->explanation()
                     : std::string(failure.what()));
    exitCode_ = refusal ? refusal->exitCode() : exit_code::kFailure;
    Unload();
  }
}

void TCPClientSvc::explainServiceControlFailure() {
  // Set before the reason is looked at, so the status tells of the failure even when there is no
  // text to show.
  exitCode_ = exit_code::kFailure;
  const std::string reason = platform_.serviceControl.lastFailure();
  if (!reason.empty()) tellUser(reason);
}

void TCPClientSvc::tellUser(const std::string& line) {
  platform_.desktop.tellUser(platform_.process.exeName() + ": " + line);
}

void TCPClientSvc::showInteractiveWindow() {
  platform_.desktop.showInteractiveWindow(kProgramTitle, kInfoText, [this] { Unload(); });
  platform_.desktop.processWindowEvents();
}

void TCPClientSvc::oSVC_Stop() {
  try {
    Unload();
  } catch (...) {
    // The stop handler reports nothing.
  }
}

void TCPClientSvc::Unload() {
  // unloading_ turns away a call that comes back in while Form_Unload is at work, for instance
  // from a window callback; loaded_ turns away calls after it. Form_Unload therefore runs once,
  // and the loop is told to quit only when it has finished.
  if (!loaded_ || unloading_) return;
  unloading_ = true;
  Form_Unload();
  loaded_ = false;
  platform_.loop.quit();
}

}  // namespace drennik
