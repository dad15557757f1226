#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drennik::posix {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

struct JournalField {
  std::string name;
  std::string value;
};

// One entry in journald's native protocol: a "NAME=value\n" line per field;
// a value that holds a newline goes in the binary form instead: "NAME\n",
// its length as 64-bit little-endian, the value, "\n".
std::string encodeJournalEntry(const std::vector<JournalField>& fields);

// Sends `payload` as one datagram to the unix datagram socket at `path`; a
// path beginning with '@' names the abstract namespace. False on any failure.
bool sendDatagram(const std::string& path, const std::string& payload);

// The syslog priority of an event-log entry type: success 6 (info), error 3
// (err), warning 4 (warning); any other type is info.
int syslogPriority(std::int16_t evtType);

// The event log of a systemd host: journald, or syslog(3) (facility daemon)
// where journald does not listen. Every entry carries the identifier, the
// entry type and the id in fields of their own.
class JournalEventLog {
 public:
  explicit JournalEventLog(std::string identifier, std::string journalSocket = kJournalSocket)
      : identifier_(std::move(identifier)), journalSocket_(std::move(journalSocket)) {}
  ~JournalEventLog();
  JournalEventLog(const JournalEventLog&) = delete;
  JournalEventLog& operator=(const JournalEventLog&) = delete;

  // Failures are swallowed.
  void write(std::int16_t evtType, std::int32_t evtID, const std::string& text) noexcept;

 private:
  std::string identifier_;  // also syslog's ident, which must outlive openlog
  std::string journalSocket_;
  bool syslogOpen_ = false;
};

}  // namespace drennik::posix
