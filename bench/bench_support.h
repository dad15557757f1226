#pragma once

// What several benchmarks share: platform pieces that do nothing, and the
// reading of a simulator's record.

#include <cstdint>
#include <string>

#include "platform/desktop.h"
#include "platform/service_control.h"

namespace drennik::bench {

class SilentServiceControl : public ServiceControl {
 public:
  bool install() override { return true; }
  bool remove() override { return true; }
  bool isRunning() override { return false; }
  bool startDispatching(ServiceEvents&) override { return true; }
  bool writeEventLog(EntryType, std::int32_t, const std::string&) override { return true; }
};

class NoDesktop : public Desktop {
 public:
  void messageBox(const std::string&, const std::string&, BoxStyle) override {}
  void setTaskVisible(bool) override {}
  void showInteractiveWindow(const std::string&, const std::string&, CloseHandler) override {}
  void processWindowEvents() override {}
  void showEntry(const std::string&) override {}
  void showUnloggedEntry(const std::string&) override {}
  void watchForegroundEnd(CloseHandler) override {}
};

// One pass: the records of a long run hold millions of CR LF.
inline std::string removeAll(const std::string& text, const std::string& term) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(term); at != std::string::npos; at = text.find(term, from)) {
    out.append(text, from, at - from);
    from = at + term.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// What a connection carried besides tickets, with the default commands.
inline std::string ticketBytes(std::string sent) {
  for (const std::string& control :
       {std::string("\x00\x01\x50", 3), std::string("\x00\x03\x01\x00\x01", 5),
        std::string("\x00\x08", 2) + "TEST_REQ"}) {
    sent = removeAll(sent, control);
  }
  return sent;
}

}  // namespace drennik::bench
