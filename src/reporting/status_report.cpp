#include "reporting/status_report.h"

#include <algorithm>
#include <cstdio>

#include "version.h"

namespace drennik {

namespace {

std::string peerOf(const ClientSocket& link) {
  return link.remoteHost() + ":" + std::to_string(link.remotePort());
}

const LinkStats& statsOf(const StatusSource& source, const ClientSocket& link) {
  return (*source.slots)[static_cast<std::size_t>(link.index())].stats;
}

bool fileOpenOf(const StatusSource& source, const ClientSocket& link) {
  return (*source.slots)[static_cast<std::size_t>(link.index())].fileOpen;
}

std::string dateTime(const Clock& clock, std::int64_t unixSeconds) {
  const LocalDateTime t = clock.localTimeOf(unixSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// 3 s, 12 min, 5 h, 2 d.
std::string age(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

std::string padded(std::string text, std::size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

// A label value of the exposition format: backslash, double quote and line
// feed escaped.
std::string labelValue(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string stateName(SocketState socketState) {
  switch (socketState) {
    case SocketState::kClosed:
      return "closed";
    case SocketState::kConnected:
      return "up";
    case SocketState::kClosing:
      return "closing";
    case SocketState::kError:
      return "error";
    default:
      return "connecting";
  }
}

std::string summaryLine(const StatusSource& source) {
  std::size_t up = 0;
  std::int64_t lastTicket = 0;
  for (const ClientSocket* link : *source.links) {
    if (link->state() == SocketState::kConnected) ++up;
    lastTicket = std::max(lastTicket, statsOf(source, *link).lastTicket);
  }
  const std::size_t count = source.links->size();
  return std::to_string(up) + " of " + std::to_string(count) + " link" + (count == 1 ? "" : "s") +
         " up, " +
         (lastTicket == 0 ? std::string("no ticket yet")
                          : "last ticket " + age(source.now - lastTicket) + " ago");
}

std::string statusText(const StatusSource& source, const Clock& clock) {
  std::size_t peerWidth = 3;
  for (const ClientSocket* link : *source.links) {
    peerWidth = std::max(peerWidth, peerOf(*link).size());
  }
  std::string text = source.program + " " + version::kText + ", " + source.mode +
                     " mode, running since " + dateTime(clock, source.started) + " in " +
                     source.folder + "\n";
  text += padded("LINK", 6) + padded("PBX", peerWidth + 2) + padded("STATE", 12) +
          padded("SINCE", 21) + padded("LAST TICKET", 21) + padded("RECORDS", 10, true) +
          padded("BYTES", 14, true) + "  FILE\n";
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  for (const ClientSocket* link : *source.links) {
    const LinkStats& stats = statsOf(source, *link);
    records += stats.records;
    bytes += stats.bytes;
    text += padded(std::to_string(link->index()), 6) + padded(peerOf(*link), peerWidth + 2) +
            padded(stateName(link->state()), 12) +
            padded(dateTime(clock, stats.stateSince == 0 ? source.started : stats.stateSince), 21) +
            padded(stats.lastTicket == 0 ? "-" : dateTime(clock, stats.lastTicket), 21) +
            padded(std::to_string(stats.records), 10, true) +
            padded(std::to_string(stats.bytes), 14, true) + "  " +
            (fileOpenOf(source, *link) ? stats.fileName : "-");
    if (!stats.lastError.empty()) text += "  last error: " + stats.lastError;
    text += "\n";
  }
  return text + summaryLine(source) + "; " + std::to_string(records) + " records, " +
         std::to_string(bytes) + " bytes since the start\n";
}

std::string metricsText(const StatusSource& source) {
  std::string text;
  auto family = [&text](const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  family("drennik_info", "gauge", "The collector's version and mode.");
  text += std::string("drennik_info{version=\"") + version::kText + "\",mode=\"" +
          labelValue(source.mode) + "\"} 1\n";
  family("drennik_start_time_seconds", "gauge", "When the collector started, in Unix time.");
  text += "drennik_start_time_seconds " + std::to_string(source.started) + "\n";

  std::vector<std::string> labels;
  labels.reserve(source.links->size());
  std::size_t up = 0;
  for (const ClientSocket* link : *source.links) {
    labels.push_back("{link=\"" + std::to_string(link->index()) + "\",peer=\"" +
                     labelValue(peerOf(*link)) + "\"} ");
    if (link->state() == SocketState::kConnected) ++up;
  }
  family("drennik_links", "gauge", "Configured links.");
  text += "drennik_links " + std::to_string(source.links->size()) + "\n";
  family("drennik_links_up", "gauge", "Links whose connection is up.");
  text += "drennik_links_up " + std::to_string(up) + "\n";

  // One family at a time, as the format asks: every link's sample of it.
  auto perLink = [&](const char* name, const char* type, const char* help, auto value) {
    family(name, type, help);
    for (std::size_t at = 0; at < source.links->size(); ++at) {
      const ClientSocket& link = *(*source.links)[at];
      text += name + labels[at] + std::to_string(value(link, statsOf(source, link))) + "\n";
    }
  };
  perLink("drennik_link_up", "gauge", "1 while the link's connection is up.",
          [](const ClientSocket& link, const LinkStats&) {
            return link.state() == SocketState::kConnected ? 1 : 0;
          });
  perLink("drennik_link_state_since_seconds", "gauge",
          "When the link entered its present state, in Unix time.",
          [&](const ClientSocket&, const LinkStats& stats) {
            return stats.stateSince == 0 ? source.started : stats.stateSince;
          });
  perLink("drennik_link_records_total", "counter", "Records written since the start.",
          [](const ClientSocket&, const LinkStats& stats) { return stats.records; });
  perLink("drennik_link_bytes_total", "counter",
          "Bytes written since the start, line ends included.",
          [](const ClientSocket&, const LinkStats& stats) { return stats.bytes; });
  perLink("drennik_link_last_ticket_timestamp_seconds", "gauge",
          "When the link's last ticket was written, in Unix time; 0 before the first.",
          [](const ClientSocket&, const LinkStats& stats) { return stats.lastTicket; });
  perLink("drennik_link_errors_total", "counter", "Socket errors since the start.",
          [](const ClientSocket&, const LinkStats& stats) { return stats.errors; });
  perLink(
      "drennik_link_file_open", "gauge", "1 while the link has an open working file.",
      [&](const ClientSocket& link, const LinkStats&) { return fileOpenOf(source, link) ? 1 : 0; });
  return text;
}

}  // namespace drennik
