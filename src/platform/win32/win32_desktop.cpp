/*
 * Shows message boxes, runs the interactive window on its own thread and turns window closes and
 * console events into handlers posted to the event thread. The window thread and its owner share a
 * handle, a thread id and a ready flag under one mutex; the console handler reaches the desktop
 * through a process-wide record under another. On destruction the window thread is joined first,
 * then the record is cleared, then any waiting console handler is released.
 */
#include "platform/win32/win32_desktop.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32/win32_console.h"
#include "platform/win32/win32_text.h"

namespace drennik::win32 {

namespace {

// Pixels of the window: the outer size and the label's place in it.
constexpr int kWindowWidth = 248;
constexpr int kWindowHeight = 66;
constexpr int kLabelLeft = 8;
constexpr int kLabelTop = 6;
constexpr int kLabelWidth = 235;
constexpr int kLabelHeight = 43;
constexpr COLORREF kLabelColour = RGB(0, 0, 255);
// Kept apart from WM_CLOSE, which asks the program to end but leaves the window standing.
constexpr UINT kEndMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"drennikInteractiveWindow";
// Limits the wait in shown(), so that a stuck UI thread cannot hold its caller for good.
constexpr auto kShownBound = std::chrono::seconds(5);
// Windows ends the process some five seconds after a console close.
constexpr DWORD kConsoleEndBoundMs = 4500;

// The console control handler has no context: the one watch of the
// process. The end event is never closed, since a handler thread may still
// wait on it when the process ends.
struct ConsoleWatch {
  std::mutex mutex;
  // Null while nobody watches. The mutex guards this pointer and `onEnd` together.
  EventThread* eventThread = nullptr;
  CloseHandler onEnd;
  // Manual reset: once set it stays set, so it releases all waiting handler threads, including one
  // that starts waiting late.
  HANDLE programEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

ConsoleWatch& consoleWatch() {
  static auto* watch = new ConsoleWatch;  // outlives every handler thread
  return *watch;
}

// The system calls this on a thread of its own, so it hands the work to the event thread. The wait
// comes after the lock is released: the desktop's destructor needs the same mutex before it can
// set the event.
BOOL WINAPI consoleControl(DWORD event) {
  ConsoleWatch& watch = consoleWatch();
  {
    const std::lock_guard lock(watch.mutex);
    // FALSE passes the event to the next handler, by default the one that ends the process.
    if (watch.eventThread == nullptr || !watch.onEnd) return FALSE;
    // Posted under the lock, so the destructor cannot clear the pointer between the test and its
    // use.
    watch.eventThread->post(watch.onEnd);
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(watch.programEnded, kConsoleEndBoundMs);
  }
  return TRUE;
}

void watchConsole(EventThread& eventThread, CloseHandler onEnd) {
  ConsoleWatch& watch = consoleWatch();
  {
    const std::lock_guard lock(watch.mutex);
    // Set before the handler is registered, so that the first event finds its target. A later call
    // replaces the earlier target.
    watch.eventThread = &eventThread;
    watch.onEnd = std::move(onEnd);
  }
  ::SetConsoleCtrlHandler(consoleControl, TRUE);
}

}  // namespace

unsigned int messageBoxFlags(BoxStyle style) {
  // Styles other than kWarning get the information icon.
  const UINT icon = style == BoxStyle::kWarning ? MB_ICONWARNING : MB_ICONINFORMATION;
  return MB_OK | icon | MB_SETFOREGROUND;
}

// The interactive window and its UI thread.
class Win32Desktop::Window {
 public:
  Window(EventThread& eventThread, const std::string& caption, const std::string& info,
         CloseHandler onClose)
      : eventThread_(eventThread),
        caption_(widen(caption)),
        info_(widen(info)),
        onClose_(std::move(onClose)),
        thread_([this] { run(); }) {}

  ~Window() {
    HWND window = nullptr;
    {
      std::unique_lock lock(mutex_);
      // Needs no time limit, because run() sets the flag even when the window could not be made.
      // The thread id is set by then too.
      changed_.wait(lock, [this] { return ready_; });
      window = window_;
    }
    if (window != nullptr) {
      ::PostMessageW(window, kEndMessage, 0, 0);
    } else {
      ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    }
    // The thread uses members of this object, so it has to be finished before they go.
    thread_.join();
  }

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Waits until the window is drawn, or could not be made.
  HWND shown() {
    std::unique_lock lock(mutex_);
    // After five seconds this gives up and the result may still be null, as it is when creation
    // failed.
    changed_.wait_for(lock, kShownBound, [this] { return ready_; });
    return window_;
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE has stored the pointer, hence the test
    // before its use.
    auto* self = reinterpret_cast<Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_CTLCOLORSTATIC:
        ::SetTextColor(reinterpret_cast<HDC>(wParam), kLabelColour);
        ::SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        // The returned brush paints the label's background. A stock object needs no deleting.
        return reinterpret_cast<LRESULT>(::GetStockObject(WHITE_BRUSH));
      case WM_CLOSE:
        // The unload ends the program, which then takes the window away.
        if (self != nullptr) self->eventThread_.post(self->onClose_);
        // Not passed to DefWindowProcW, which would destroy the window at once.
        return 0;
      case kEndMessage:
        ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // Has to run on the UI thread, since a window's messages go to the thread that created it.
  HWND create() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassExW(&windowClass);  // fails harmlessly when already registered

    // Fixed single border, close button only.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    // `this` travels in lpCreateParams to WM_NCCREATE, which ties the window to its object.
    HWND window = ::CreateWindowExW(0, kWindowClass, caption_.c_str(), style, CW_USEDEFAULT,
                                    CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                    windowClass.hInstance, this);
    if (window == nullptr) return nullptr;
    HWND label = ::CreateWindowExW(0, L"STATIC", info_.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT,
                                   kLabelLeft, kLabelTop, kLabelWidth, kLabelHeight, window,
                                   nullptr, windowClass.hInstance, nullptr);
    ::SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)),
                   TRUE);
    // Listed in the task bar although made without a task-bar entry.
    const LONG_PTR extended = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
    ::SetWindowLongPtrW(window, GWL_EXSTYLE, extended | WS_EX_APPWINDOW);
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::UpdateWindow(window);
    return window;
  }

  void run() {
    MSG message{};
    // Makes the thread's message queue before anyone posts to it.
    ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HWND window = create();
    {
      // Handle, id and flag change together, so a waiter that sees the flag can use the other two.
      const std::lock_guard lock(mutex_);
      threadId_ = ::GetCurrentThreadId();
      window_ = window;
      ready_ = true;
    }
    changed_.notify_all();
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop. It is entered
    // without a window too, and then ends by the WM_QUIT posted from the destructor.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  EventThread& eventThread_;
  std::wstring caption_;
  std::wstring info_;
  CloseHandler onClose_;
  std::mutex mutex_;
  std::condition_variable changed_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  bool ready_ = false;
  // Declared last, because the thread starts during construction and uses the members above, which
  // must be initialised first.
  std::thread thread_;
};

Win32Desktop::Win32Desktop(EventThread& eventThread)
    : Win32Desktop(eventThread, standardHandle(STD_OUTPUT_HANDLE),
                   standardHandle(STD_ERROR_HANDLE)) {}

Win32Desktop::Win32Desktop(EventThread& eventThread, void* output, void* error)
    : eventThread_(eventThread), output_(output), error_(error) {}

Win32Desktop::~Win32Desktop() {
  // Goes first, so that the UI thread can no longer post to the event thread.
  window_.reset();
  ConsoleWatch& watch = consoleWatch();
  {
    const std::lock_guard lock(watch.mutex);
    // Once this lock is released, a console event finds no target and is declined.
    watch.eventThread = nullptr;
    watch.onEnd = nullptr;
  }
  ::SetEvent(watch.programEnded);
}

void Win32Desktop::messageBox(const std::string& title, const std::string& text, BoxStyle style) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), messageBoxFlags(style));
}

void Win32Desktop::showInteractiveWindow(const std::string& caption, const std::string& info,
                                         CloseHandler onClose) {
  // Takes a copy, since the next line moves the handler away. Closing the console thus leads to
  // the same handler as closing the window.
  watchConsole(eventThread_, onClose);
  window_ = std::make_unique<Window>(eventThread_, caption, info, std::move(onClose));
}

void Win32Desktop::processWindowEvents() {
  if (window_) window_->shown();
}

void Win32Desktop::showEntry(const std::string& text) {
  // Unlike tellConsole, this also writes to a pipe or a file.
  if (window_) writeText(output_, terminalLines(text));
}

void Win32Desktop::showUnloggedEntry(const std::string& text) {
  if (!window_) tellConsole(text);
}

void Win32Desktop::watchForegroundEnd(CloseHandler onEnd) {
  watchConsole(eventThread_, std::move(onEnd));
}

void Win32Desktop::writeOutput(const std::string& text) { writeText(output_, text); }

void Win32Desktop::writeErrorOutput(const std::string& text) { writeText(error_, text); }

void Win32Desktop::tellUser(const std::string& line) { tellConsole(line); }

// A service has no console, and a pipe or a file is someone else's
// business: only a console gets the text.
void Win32Desktop::tellConsole(const std::string& text) {
  if (isConsole(error_)) writeText(error_, terminalLines(text));
}

// May wait as long as shown() does, and is also null when the window could not be made.
void* Win32Desktop::windowHandle() const { return window_ ? window_->shown() : nullptr; }

}  // namespace drennik::win32
