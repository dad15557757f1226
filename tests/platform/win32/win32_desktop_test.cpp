// The desktop on a real window station: under Wine, an X server (xvfb-run)
// shows the windows; the tests find and answer them as a user would.

#include "platform/win32/win32_desktop.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "fakes/fake_event_thread.h"
#include "platform/win32/answer_message_box.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {
namespace {

using fakes::FakeEventThread;
using namespace std::chrono_literals;

const std::string kTitle = "Tarvesk TCP Client (OXE) Service";
const std::string kInfo =
    "Tarvesk Zuvuveze TCP Client (OXE) Service running in interactive mode. "
    "Use this mode only for debuging purposes.";

std::string windowText(HWND window) {
  // A longer text would be cut to 511 characters and a null; the title and the label compared here
  // are well below that.
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return narrow(text);
}

TEST(MessageBoxFlags, OneOkButtonWithTheIconOfTheStyle) {
  // The masks keep the button and icon bits alone, so other flags that messageBoxFlags may set do
  // not matter here. MB_OK is zero, so another choice of buttons would show up as extra bits.
  EXPECT_EQ(messageBoxFlags(BoxStyle::kInformation) & (MB_TYPEMASK | MB_ICONMASK),
            static_cast<unsigned>(MB_OK | MB_ICONINFORMATION));
  EXPECT_EQ(messageBoxFlags(BoxStyle::kWarning) & (MB_TYPEMASK | MB_ICONMASK),
            static_cast<unsigned>(MB_OK | MB_ICONWARNING));
  // The platform's own numbers of the two styles.
  EXPECT_EQ(messageBoxFlags(BoxStyle::kInformation) & MB_ICONMASK, 64U);
  EXPECT_EQ(messageBoxFlags(BoxStyle::kWarning) & MB_ICONMASK, 48U);
}

TEST(Win32Desktop, MessageBoxShowsTheTextUnderTheTitleUntilDismissed) {
  FakeEventThread thread;
  Win32Desktop desktop(thread);
  // A title of its own: the end-to-end tests answer boxes of the program's
  // title on the same desktop meanwhile.
  const std::string title = "drennik desktop test";
  // The box blocks its caller until it is dismissed, so the answer has to come from another thread
  // that is already started. Without std::launch::async the lambda could be deferred until get(),
  // which is reached only after the box has closed.
  auto answered =
      std::async(std::launch::async, [&] { return answerMessageBox(widen(title), 30); });
  desktop.messageBox(title, "Service installed successfully", BoxStyle::kInformation);
  EXPECT_EQ(answered.get(), L"Service installed successfully");
}

TEST(Win32Desktop, InteractiveWindowShowsTheLabelAndClosingItRunsTheHandlerOnTheEventThread) {
  FakeEventThread thread;
  Win32Desktop desktop(thread);
  EXPECT_EQ(desktop.windowHandle(), nullptr);
  int closed = 0;
  desktop.showInteractiveWindow(kTitle, kInfo, [&] { ++closed; });
  desktop.processWindowEvents();
  auto* window = static_cast<HWND>(desktop.windowHandle());
  ASSERT_NE(window, nullptr);

  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_EQ(windowText(window), kTitle);
  const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_TRUE(::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  RECT outer{};
  ::GetWindowRect(window, &outer);
  // GetWindowRect measures the whole window, so the size includes the title bar and the borders,
  // not just the area of the label.
  EXPECT_EQ(outer.right - outer.left, 248);
  EXPECT_EQ(outer.bottom - outer.top, 66);
  HWND label = ::FindWindowExW(window, nullptr, L"STATIC", nullptr);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(windowText(label), kInfo);

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  // WM_CLOSE is posted, so PostMessageW returns before the window has handled it. The test waits
  // until the handler is queued on the fake event thread, and the handler itself runs in
  // runPosted().
  ASSERT_TRUE(thread.waitForPosted());
  EXPECT_EQ(closed, 0) << "the handler runs on the event thread, not the UI thread";
  thread.runPosted();
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(::IsWindow(window)) << "the window stays until the program ends";
}

// An anonymous pipe, as a script's redirection gives the program.
class Pipe {
 public:
  Pipe() {
    // The output is written before it is read, on one thread, so it must fit the 64 KiB asked for
    // here; a write to a full pipe would block for good.
    if (!::CreatePipe(&read_, &write_, nullptr, 1 << 16)) throw std::runtime_error("no pipe");
  }
  ~Pipe() {
    ::CloseHandle(read_);
    // take() has already closed the write end and set it to null; closing it again could hit an
    // unrelated handle given the same value.
    if (write_ != nullptr) ::CloseHandle(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  HANDLE writeEnd() const { return write_; }
  // Everything written, once the write end is closed.
  std::string take() {
    ::CloseHandle(write_);
    write_ = nullptr;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // With the write end closed, ReadFile hands out what is left and then fails, which ends the
    // loop. With a write end still open it would wait for more.
    while (::ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    return text;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

TEST(Win32Desktop, PrintedOutputGoesWhereverTheHandlesLeadAndLinesForTheUserOnlyToAConsole) {
  FakeEventThread thread;
  Pipe out;
  Pipe err;
  {
    Win32Desktop desktop(thread, out.writeEnd(), err.writeEnd());
    desktop.writeOutput("LINK  PBX\n1     pbx:1201\n");
    desktop.writeErrorOutput("drennik.exe: no instance is running in C:\\drennik\n");
    desktop.tellUser("drennik.exe: Service already running");
    desktop.showUnloggedEntry("taken by neither\r\nProcedure: Load");
    desktop.showEntry("no window: not mirrored");
  }
  EXPECT_EQ(out.take(), "LINK  PBX\n1     pbx:1201\n");
  // tellUser and showUnloggedEntry left nothing here: the error handle leads to a pipe, not to a
  // console.
  EXPECT_EQ(err.take(), "drennik.exe: no instance is running in C:\\drennik\n");

  Win32Desktop none(thread, nullptr, nullptr);  // a service has no handles
  none.writeOutput("lost");
  none.tellUser("lost");
}

// The text of the console's first rows, blanks at their ends taken off.
std::wstring consoleRows(HANDLE console, int rows) {
  std::wstring text;
  for (SHORT row = 0; row < rows; ++row) {
    wchar_t line[81] = {};
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(console, line, 80, COORD{0, row}, &got);
    std::wstring part(line, got);
    // On a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row is
    // erased and an empty line remains.
    part.erase(part.find_last_not_of(L' ') + 1);
    text += part + L"\n";
  }
  return text;
}

TEST(Win32Desktop, AConsoleGetsTheLinesForTheUserWithEveryLetterAndNotWhatTheWindowShows) {
  // A console of the test's own, whatever the test was started from.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  // CONOUT$ opens the screen buffer of the new console itself, whatever the standard handles lead
  // to; read access is needed to get the rows back.
  HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  const COORD home{0, 0};
  DWORD cleared = 0;
  ::FillConsoleOutputCharacterW(console, L' ', 80 * 10, home, &cleared);
  ::SetConsoleCursorPosition(console, home);

  FakeEventThread thread;
  Pipe out;
  Win32Desktop desktop(thread, out.writeEnd(), console);
  desktop.tellUser("drennik.exe: Invalid command-line argument: \"--stätus\"");
  desktop.showUnloggedEntry("taken by neither\r\nProcedure: Load");
  desktop.showInteractiveWindow(kTitle, kInfo, [] {});
  desktop.showUnloggedEntry("the window shows this one");
  // Row by row: the argument line, the two lines of the entry, then a blank fourth row. Had the
  // entry after showInteractiveWindow reached the console, it would stand in that fourth row.
  EXPECT_EQ(consoleRows(console, 4),
            L"drennik.exe: Invalid command-line argument: \"--st\u00e4tus\"\n"
            L"taken by neither\nProcedure: Load\n\n");
  ::CloseHandle(console);
}

}  // namespace
}  // namespace drennik::win32
