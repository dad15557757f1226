#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "service/tcp_client_svc.h"

namespace drennik {

namespace {

// Leading and trailing space characters only; other white space stays.
std::string trimSpaces(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void TCPClientSvc::Form_Load() {
  try {
    setUpLogFile();
    platform_.desktop.setTaskVisible(true);
    if (!platform_.process.claimSingleInstance()) {
      throw std::runtime_error("Service already running");
    }
    const char separator = platform_.process.pathSeparator();
    DataFolder_ = platform_.process.programFolder() + separator + "data" + separator;

    const std::string untrimmed = platform_.process.commandLine();
    const std::string argument = lowerCase(trimSpaces(untrimmed));

    if (argument == "--interactive" || argument == "--debug") {
      if (argument == "--interactive") {
        showInteractiveWindow();
      } else {
        platform_.desktop.watchForegroundEnd([this] { Unload(); });
      }
      bool success = false;
      oSVC_Start(success);
      if (!success) Unload();
    } else if (argument == "--install") {
      if (platform_.serviceControl.install()) {
        platform_.desktop.messageBox(kProgramTitle, "Service installed successfully",
                                     box_style::kInformation);
      } else {
        platform_.desktop.messageBox(kProgramTitle, "Service failed to install",
                                     box_style::kWarning);
      }
      Unload();
    } else if (argument == "--remove") {
      if (platform_.serviceControl.isRunning()) {
        platform_.desktop.messageBox(kProgramTitle, "Service failed to remove: service is running",
                                     box_style::kWarning);
      } else if (platform_.serviceControl.remove()) {
        platform_.desktop.messageBox(kProgramTitle, "Service removed successfully",
                                     box_style::kInformation);
      } else {
        platform_.desktop.messageBox(kProgramTitle, "Service failed to remove",
                                     box_style::kWarning);
      }
      Unload();
    } else if (argument == "--silentinstall") {
      platform_.serviceControl.install();
      Unload();
    } else if (argument == "--silentremove") {
      if (platform_.serviceControl.isRunning()) {
        LogEvent(evt::kWarning, evt::kFailure,
                 {"Service failed to remove: service is running.", "Stop service to remove."});
      } else {
        platform_.serviceControl.remove();
      }
      Unload();
    } else if (untrimmed.empty()) {
      if (!platform_.serviceControl.startDispatching(*this)) Unload();
    } else {
      throw std::runtime_error("Invalid command-line argument");
    }
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "Load");
    Unload();
  }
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
  if (!loaded_ || unloading_) return;
  unloading_ = true;
  Form_Unload();
  loaded_ = false;
  platform_.loop.quit();
}

}  // namespace drennik
