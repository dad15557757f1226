#pragma once

#include <string>

#include "platform/events.h"

namespace drennik {

// Message-box styles: a single OK button with an icon (numbered as the
// platform's message-box styles).
enum class BoxStyle {
  kWarning = 48,
  kInformation = 64,
};

// An entry's text as lines for a terminal or a console: the entry joins
// its lines with CR LF, a terminal line ends with LF alone, the last one
// too.
inline std::string terminalLines(const std::string& text) {
  std::string lines;
  lines.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  lines += '\n';
  return lines;
}

// What the user sees of the program: message boxes, the interactive window,
// and the ways a foreground run is ended.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // A modal message box with `title` as caption; returns when dismissed.
  virtual void messageBox(const std::string& title, const std::string& text, BoxStyle style) = 0;

  // Lists the program among the running applications.
  virtual void setTaskVisible(bool visible) = 0;

  // Shows the interactive window with its caption and information text.
  // `onClose` runs on the event thread when the user closes it.
  virtual void showInteractiveWindow(const std::string& caption, const std::string& info,
                                     CloseHandler onClose) = 0;

  // Processes the pending window events once (draws the window).
  virtual void processWindowEvents() = 0;

  // Mirrors an event entry to the interactive window while it is shown;
  // does nothing otherwise. Never throws.
  virtual void showEntry(const std::string& text) = 0;

  // An event entry that neither the event log nor the log file took: shown
  // where the person who started the program sees it (a terminal's standard
  // error) unless showEntry shows it already; nothing when there is no such
  // place. Never throws.
  virtual void showUnloggedEntry(const std::string& text) = 0;

  // Debug mode: `onEnd` runs on the event thread when the foreground process
  // is asked to end by the platform's usual means.
  virtual void watchForegroundEnd(CloseHandler onEnd) = 0;

  // The output of a command that prints (--help, --check, --status ...), to
  // the standard output wherever it leads, so that scripts can read it. A
  // platform without a console leaves it out. Never throws.
  virtual void writeOutput(const std::string& /*text*/) {}
  // Why such a command could not do its work, to the standard error output.
  virtual void writeErrorOutput(const std::string& /*text*/) {}

  // One line for the person at the terminal: what happened and why. Nothing
  // when no terminal is there to read it (a service, a script with its
  // error output in a file). Never throws.
  virtual void tellUser(const std::string& /*line*/) {}
};

}  // namespace drennik
