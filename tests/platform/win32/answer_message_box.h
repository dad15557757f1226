#pragma once

// Answers a message box as a user would: waits until the box with the title
// is shown with its text, reads the text and presses OK until the box has
// gone. For the desktop tests and the end-to-end helper under Wine.

#include <windows.h>

#include <optional>
#include <string>

namespace drennik::win32 {

inline std::optional<std::wstring> answerMessageBox(const std::wstring& title, int seconds) {
  constexpr int kStepMs = 20;
  std::optional<std::wstring> text;
  for (int step = 0; step < seconds * 1000 / kStepMs; ::Sleep(kStepMs), ++step) {
    HWND box = ::FindWindowW(L"#32770", title.c_str());
    if (box == nullptr) {
      if (text) return text;  // pressed, and gone
      continue;
    }
    // The box is found while it is still being made: its text comes last.
    wchar_t shown[1024] = {};
    if (!::IsWindowVisible(box) || ::GetDlgItemTextW(box, 0xFFFF, shown, 1024) == 0) continue;
    text = shown;
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  return std::nullopt;
}

}  // namespace drennik::win32
