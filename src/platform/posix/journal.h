#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drennik::posix {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kSyslogSocket = "/dev/log";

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
// Unless `wait`, a receiver whose queue is full fails the send at once.
bool sendDatagram(const std::string& path, const std::string& payload, bool wait = true);

// An entry text with LF line ends: CR LF and a lone CR become LF, so that
// journalctl shows the message as text and not as a binary blob.
std::string journalText(const std::string& text);

// One syslog message as syslog(3) sends it to the local daemon:
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text", facility daemon, local time.
std::string syslogDatagram(int priority, const std::string& identifier, long pid,
                           const std::string& text);

// The syslog priority of an event-log entry type: success 6 (info), error 3
// (err), warning 4 (warning); any other type is info.
int syslogPriority(std::int16_t evtType);

// The event log of a systemd host: journald, or the syslog daemon's socket
// (facility daemon) where journald does not listen. Every journal entry
// carries the identifier, the entry type and the id in fields of their own;
// a syslog message carries them as "[type/id]" before the text; an entry about a link
// also DRENNIK_LINK (its index) and DRENNIK_PEER (its PBX, "host:port").
class JournalEventLog {
 public:
  explicit JournalEventLog(std::string identifier, std::string journalSocket = kJournalSocket,
                           std::string syslogSocket = kSyslogSocket)
      : identifier_(std::move(identifier)),
        journalSocket_(std::move(journalSocket)),
        syslogSocket_(std::move(syslogSocket)) {}

  // True when journald or the syslog daemon took the entry; false when
  // neither listens. Never throws. A link index of 0 means no link.
  bool write(std::int16_t evtType, std::int32_t evtID, const std::string& text,
             std::int16_t linkIndex = 0, const std::string& peer = "") noexcept;

 private:
  std::string identifier_;
  std::string journalSocket_;
  std::string syslogSocket_;
};

}  // namespace drennik::posix
