// A user at the Wine desktop, for the end-to-end tests of drennik.exe.
//
//   desktop_user answer TITLE SECONDS   waits for a message box with the title,
//                                       presses OK and, once it has gone,
//                                       prints its text; exit 1 when none came
//                                       in time
//   desktop_user stay SECONDS           stays for that long: Wine ends the
//                                       services when no process of the
//                                       session is left

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32/answer_message_box.h"

namespace {

std::wstring widen(const char* text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.resize(wide.size() - 1);
  return wide;
}

int answer(const std::wstring& title, int seconds) {
  const auto text = drennik::win32::answerMessageBox(title, seconds);
  if (!text) return 1;
  char utf8[4096] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, text->c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("%s\n", utf8);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "answer" && argc == 4) return answer(widen(argv[2]), std::atoi(argv[3]));
  if (verb == "stay" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: desktop_user answer TITLE SECONDS | stay SECONDS\n");
  return 2;
}
