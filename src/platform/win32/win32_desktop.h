#pragma once

#include <memory>
#include <string>

#include "platform/asio/event_thread.h"
#include "platform/desktop.h"

namespace drennik::win32 {

// The MessageBoxW flags of a box style: one OK button and the icon.
unsigned int messageBoxFlags(BoxStyle style);

// The desktop of a Windows program. Message boxes are MessageBoxW with the
// program title. The interactive window runs on a UI thread of its own (the
// event loop pumps no window messages); closing it posts its close handler
// to the event thread. A console control event (Ctrl+C, Ctrl+Break, closing
// the console, logoff, shutdown) ends a foreground run the same way; for
// those after which Windows ends the process, the handler holds on until
// the program has ended, so that the shutdown finalises the open files.
// Printed output goes to the standard output and error handles whatever
// they lead to; lines for the user only to a console.
class Win32Desktop : public Desktop {
 public:
  // On the process's standard output and error.
  explicit Win32Desktop(EventThread& eventThread);
  // On the given handles (HANDLEs; null for none).
  Win32Desktop(EventThread& eventThread, void* output, void* error);
  // Closes the window and lets a waiting console control event go.
  ~Win32Desktop() override;
  Win32Desktop(const Win32Desktop&) = delete;
  Win32Desktop& operator=(const Win32Desktop&) = delete;

  void messageBox(const std::string& title, const std::string& text, BoxStyle style) override;
  // The process is listed by the system in any case; the window adds its
  // task-bar entry when shown.
  void setTaskVisible(bool) override {}
  void showInteractiveWindow(const std::string& caption, const std::string& info,
                             CloseHandler onClose) override;
  // Waits, bounded, until the UI thread has shown and drawn the window.
  void processWindowEvents() override;
  // Also writes the entry to the standard output while the window is shown.
  void showEntry(const std::string& text) override;
  // To a console's standard error while the window is not shown.
  void showUnloggedEntry(const std::string& text) override;
  void watchForegroundEnd(CloseHandler onEnd) override;
  void writeOutput(const std::string& text) override;
  void writeErrorOutput(const std::string& text) override;
  void tellUser(const std::string& line) override;

  // The interactive window's handle (an HWND); null before it is shown.
  void* windowHandle() const;

 private:
  class Window;

  // To the standard error when it is a console; nothing otherwise.
  void tellConsole(const std::string& text);

  EventThread& eventThread_;
  void* output_;
  void* error_;
  std::unique_ptr<Window> window_;
};

}  // namespace drennik::win32
