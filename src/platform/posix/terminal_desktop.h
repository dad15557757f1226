#pragma once

#include <string>

#include "platform/asio/event_thread.h"
#include "platform/desktop.h"

namespace drennik::posix {

// The desktop of a terminal program. A message box is a line "title: text"
// (information on standard output, warnings on standard error). The
// interactive window is the terminal itself: it shows the caption and the
// information text, then every event entry; the terminal closes it with
// SIGINT (Ctrl+C) or SIGHUP. A foreground run ends on SIGTERM or SIGINT.
// Lines for the user go to standard error, and only when it is a terminal:
// a service's standard error is the journal, which has the entries already.
class TerminalDesktop : public Desktop {
 public:
  TerminalDesktop(EventThread& eventThread, int outFd = 1, int errFd = 2)
      : eventThread_(eventThread), outFd_(outFd), errFd_(errFd) {}

  void messageBox(const std::string& title, const std::string& text, BoxStyle style) override;
  // A terminal program has no task-bar entry.
  void setTaskVisible(bool) override {}
  void showInteractiveWindow(const std::string& caption, const std::string& info,
                             CloseHandler onClose) override;
  // Everything is written at once; nothing waits to be drawn.
  void processWindowEvents() override {}
  void showEntry(const std::string& text) override;
  // On standard error when it is a terminal and the window is not shown.
  void showUnloggedEntry(const std::string& text) override;
  void watchForegroundEnd(CloseHandler onEnd) override;
  void writeOutput(const std::string& text) override;
  void writeErrorOutput(const std::string& text) override;
  void tellUser(const std::string& line) override;

 private:
  // To standard error when it is a terminal; nothing otherwise.
  void tellTerminal(const std::string& text);

  EventThread& eventThread_;
  int outFd_;
  int errFd_;
  bool windowShown_ = false;
};

}  // namespace drennik::posix
