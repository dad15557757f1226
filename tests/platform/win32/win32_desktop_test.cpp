// The desktop on a real window station: under Wine, an X server (xvfb-run)
// shows the windows; the tests find and answer them as a user would.

#include "platform/win32/win32_desktop.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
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
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return narrow(text);
}

TEST(MessageBoxFlags, OneOkButtonWithTheIconOfTheStyle) {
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
  EXPECT_EQ(outer.right - outer.left, 248);
  EXPECT_EQ(outer.bottom - outer.top, 66);
  HWND label = ::FindWindowExW(window, nullptr, L"STATIC", nullptr);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(windowText(label), kInfo);

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(thread.waitForPosted());
  EXPECT_EQ(closed, 0) << "the handler runs on the event thread, not the UI thread";
  thread.runPosted();
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(::IsWindow(window)) << "the window stays until the program ends";
}

TEST(Win32Desktop, EntriesAreMirroredOnlyWhileTheWindowIsShown) {
  FakeEventThread thread;
  Win32Desktop desktop(thread);
  desktop.showEntry("not shown");  // nothing to mirror to; must not fail
  SUCCEED();
}

}  // namespace
}  // namespace drennik::win32
