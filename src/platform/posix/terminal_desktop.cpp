#include "platform/posix/terminal_desktop.h"

#include <unistd.h>

#include <csignal>

#include "platform/posix/write_all.h"

namespace drennik::posix {

namespace {

// A closed or failing terminal is ignored.
void writeAll(int fd, const std::string& text) { posix::writeAll(fd, text.data(), text.size()); }

}  // namespace

void TerminalDesktop::messageBox(const std::string& title, const std::string& text,
                                 BoxStyle style) {
  writeAll(style == BoxStyle::kWarning ? errFd_ : outFd_, terminalLines(title + ": " + text));
}

void TerminalDesktop::showInteractiveWindow(const std::string& caption, const std::string& info,
                                            CloseHandler onClose) {
  // Closing the terminal is closing the window; SIGTERM too, so that a kill
  // still finalises the open files.
  eventThread_.onSignals({SIGINT, SIGHUP, SIGTERM}, std::move(onClose));
  writeAll(outFd_, terminalLines(caption) + terminalLines(info));
  windowShown_ = true;
}

void TerminalDesktop::showEntry(const std::string& text) {
  if (!windowShown_) return;
  try {
    writeAll(outFd_, terminalLines(text));
  } catch (...) {
    // The mirror must never disturb the reporting.
  }
}

void TerminalDesktop::showUnloggedEntry(const std::string& text) {
  if (!windowShown_) tellTerminal(text);
}

void TerminalDesktop::watchForegroundEnd(CloseHandler onEnd) {
  eventThread_.onSignals({SIGTERM, SIGINT}, std::move(onEnd));
}

void TerminalDesktop::writeOutput(const std::string& text) { writeAll(outFd_, text); }

void TerminalDesktop::writeErrorOutput(const std::string& text) { writeAll(errFd_, text); }

void TerminalDesktop::tellUser(const std::string& line) { tellTerminal(line); }

// A service's standard error leads nowhere a person looks, and a pipe or a
// file is someone else's business: only a terminal gets the text.
void TerminalDesktop::tellTerminal(const std::string& text) {
  if (::isatty(errFd_) != 1) return;
  try {
    writeAll(errFd_, terminalLines(text));
  } catch (...) {
  }
}

}  // namespace drennik::posix
