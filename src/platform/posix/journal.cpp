/*
 * Delivers one event-log entry to the local logging daemon over unix datagram sockets. An entry's
 * text first has its line ends normalised, then goes out as a journald field list; when that send
 * fails for whatever reason, the same text is formatted as a syslog line and sent to the second
 * socket. Each send opens and closes its own socket, so no connection is kept between entries and
 * a restarted daemon needs no reconnect.
 */
#include "platform/posix/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace drennik::posix {

std::string encodeJournalEntry(const std::vector<JournalField>& fields) {
  std::string datagram;
  for (const auto& field : fields) {
    datagram += field.name;
    // A newline ends a field in the plain form, so a value holding one needs its length up front.
    if (field.value.find('\n') == std::string::npos) {
      datagram += '=';
      datagram += field.value;
    } else {
      datagram += '\n';
      std::uint64_t length = field.value.size();
      // Low byte first by shifting, whatever the host's byte order: a length of 300 (0x12C) gives
      // 2C 01 and six zero bytes.
      for (int byte = 0; byte < 8; ++byte) {
        datagram += static_cast<char>(length & 0xFF);
        length >>= 8;
      }
      datagram += field.value;
    }
    datagram += '\n';
  }
  return datagram;
}

std::string journalText(const std::string& text) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR before LF is dropped and the LF kept; any other CR turns into LF: "a\r\nb\rc" gives
    // "a\nb\nc".
    if (text[i] != '\r') {
      lines += text[i];
    } else if (i + 1 == text.size() || text[i + 1] != '\n') {
      lines += '\n';
    }
  }
  return lines;
}

bool sendDatagram(const std::string& path, const std::string& payload, bool wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At least one byte of sun_path stays free for the terminating NUL.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path.front() == '@') {
    address.sun_path[0] = '\0';  // abstract: the name is exactly the bytes given
  } else {
    ++length;  // the terminating NUL
  }

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = -1;
  do {
    // MSG_NOSIGNAL makes a broken peer an error return instead of a SIGPIPE.
    sent = ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT),
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(payload.size());
}

std::string syslogDatagram(int priority, const std::string& identifier, long pid,
                           const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
  // The facility is already shifted past the three priority bits: LOG_DAEMON (24) with LOG_ERR (3)
  // gives "<27>".
  return "<" + std::to_string(LOG_DAEMON | priority) + ">" + stamp + " " + identifier + "[" +
         std::to_string(pid) + "]: " + text;
}

int syslogPriority(std::int16_t evtType) {
  switch (evtType) {
    case 1:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

bool JournalEventLog::write(std::int16_t evtType, std::int32_t evtID, const std::string& text,
                            std::int16_t linkIndex, const std::string& peer) noexcept {
  // Building the strings can throw, which would end the process if it left a noexcept function.
  try {
    const int priority = syslogPriority(evtType);
    const std::string message = journalText(text);
    std::vector<JournalField> fields{
        {"MESSAGE", message},
        {"PRIORITY", std::to_string(priority)},
        {"SYSLOG_IDENTIFIER", identifier_},
        {"SYSLOG_FACILITY", std::to_string(LOG_DAEMON >> 3)},
        {"DRENNIK_EVENT_TYPE", std::to_string(evtType)},
        {"DRENNIK_EVENT_ID", std::to_string(evtID)},
    };
    if (linkIndex != 0) {
      fields.push_back({"DRENNIK_LINK", std::to_string(linkIndex)});
      fields.push_back({"DRENNIK_PEER", peer});
    }
    // Sent with the default wait, so a full receiver queue holds the caller until there is room.
    if (sendDatagram(journalSocket_, encodeJournalEntry(fields))) return true;
    // Sent by hand rather than through syslog(3), which cannot tell whether
    // anyone took the message.
    return sendDatagram(syslogSocket_,
                        syslogDatagram(priority, identifier_, static_cast<long>(::getpid()),
                                       "[" + std::to_string(evtType) + "/" + std::to_string(evtID) +
                                           "] " + message));
  } catch (...) {
    return false;  // the event log is best effort
  }
}

}  // namespace drennik::posix
