/*
 * Turns one status snapshot into texts for the outside: a page for an operator, metrics in the
 * Prometheus text format, a one-line summary and a health verdict. Nothing is kept between calls;
 * each text is built from the arguments alone. Ages are measured against the snapshot's own now,
 * so the figures of one text belong to one moment, and the clock serves only to turn Unix seconds
 * into local time. Several fields use 0, a negative number or the largest integer for an absent
 * value, which has to be tested before it is formatted.
 */
#include "reporting/status_report.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "version.h"

namespace drennik {

namespace {

// Yields 19 characters for a four-digit year, which leaves two blanks in the 21-wide columns of
// the status table. A 0 would come out as a date around 1970, so where 0 means absent the caller
// tests for it first.
std::string dateTime(const Clock& clock, std::int64_t unixSeconds) {
  const LocalDateTime t = clock.localTimeOf(unixSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// 3 s, 12 min, 5 h, 2 d.
std::string age(std::int64_t seconds) {
  // A moment later than the snapshot's now, as after the clock was set back, counts as no age. The
  // units below round down: 3599 seconds give 59 min, 86399 give 23 h.
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

// A part as wide as the column or wider is appended whole, with no blank added; the test keeps the
// unsigned subtraction from wrapping. Widths count bytes, not characters.
void appendPadded(std::string& text, std::string_view part, std::size_t width, bool right = false) {
  const std::size_t fill = part.size() >= width ? 0 : width - part.size();
  if (right) text.append(fill, ' ');
  text += part;
  if (!right) text.append(fill, ' ');
}

// Only a count of one stays singular, so 0 gives "0 files". The plural is a bare s, so the noun
// must be one that takes it.
std::string plural(std::uint64_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The length of the valid UTF-8 sequence at `at`, 0 when there is none.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  // Plain char may be signed, and a byte such as 0xC3 would then compare as negative and pass for
  // ASCII below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte only, where some lead bytes allow less than the usual 80
  // to BF. Later bytes always have the full range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Below 90 the sequence would encode something under U+10000, which has a shorter form.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop from
  // reading past the end.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    // For example, E0 80 80 fails at its second byte, since 80 is below the raised bound A0.
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

std::size_t linksUp(const StatusSnapshot& snapshot) {
  return static_cast<std::size_t>(std::count_if(snapshot.links.begin(), snapshot.links.end(),
                                                [](const LinkSnapshot& l) { return l.up; }));
}

std::size_t linksPaused(const StatusSnapshot& snapshot, PauseReason reason) {
  return static_cast<std::size_t>(
      std::count_if(snapshot.links.begin(), snapshot.links.end(),
                    [reason](const LinkSnapshot& l) { return l.paused == reason; }));
}

// When the operator should read the link's state from: the first failure of
// a run of failures, not the latest retry.
std::int64_t sinceOf(const LinkSnapshot& link) {
  // A link that is up, or is down with no failure recorded, shows when its present state began.
  return !link.up && link.downSince != 0 ? link.downSince : link.stateSince;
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
    // A state without a case of its own also reads as connecting, so a new enumerator would show
    // up here without notice. With ten letters this is the longest of the names and still leaves
    // two blanks in the 12-wide state column.
    default:
      return "connecting";
  }
}

std::string pauseReasonName(PauseReason reason) {
  switch (reason) {
    case PauseReason::kDiskFull:
      return "disk full";
    case PauseReason::kWriteFailure:
      return "write failure";
    case PauseReason::kDescriptors:
      return "descriptors";
    // Reached for kNone and for a reason without a case; the callers here ask only about links
    // that are paused.
    default:
      return "";
  }
}

// Makes a text fit to stand between the quotes of a metric label, which must be valid UTF-8 with
// backslash, quote and line feed escaped. Valid characters outside these three are copied as they
// are.
std::string labelValue(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const std::size_t length = utf8Length(text, at);
    if (length == 0) {
      // An invalid byte becomes two backslashes, x and two hex digits, so a reader that undoes the
      // escaping sees \xC3 for the byte C3. Only this one byte is skipped: in C3 41 the C3 is
      // escaped and the scan goes on to copy the A.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\\\x%02X",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      escaped += hex;
      ++at;
      continue;
    }
    // The three escaped characters are single bytes, and no byte of a longer sequence equals one
    // of them, so testing the first byte is enough.
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped.append(text.substr(at, length));
    }
    at += length;
  }
  return escaped;
}

// Gives one line without a line end, such as "3 of 4 links up, last ticket 12 min ago; 1 paused
// (disk full); 2 files not finalised". The last ticket is the newest over all links, and clauses
// with nothing to tell are left out.
std::string summaryLine(const StatusSnapshot& snapshot) {
  std::int64_t lastTicket = 0;
  for (const LinkSnapshot& link : snapshot.links)
    lastTicket = std::max(lastTicket, link.lastTicket);
  const std::size_t count = snapshot.links.size();
  std::string line = std::to_string(linksUp(snapshot)) + " of " + std::to_string(count) + " link" +
                     (count == 1 ? "" : "s") + " up, " +
                     (lastTicket == 0 ? std::string("no ticket yet")
                                      : "last ticket " + age(snapshot.now - lastTicket) + " ago");
  for (const PauseReason reason :
       {PauseReason::kDiskFull, PauseReason::kWriteFailure, PauseReason::kDescriptors}) {
    const std::size_t paused = linksPaused(snapshot, reason);
    if (paused > 0) {
      line += "; " + std::to_string(paused) + " paused (" + pauseReasonName(reason) + ")";
    }
  }
  if (!snapshot.unfinalised.empty()) {
    line += "; " + plural(snapshot.unfinalised.size(), "file") + " not finalised";
  }
  if (snapshot.heldBytes > 0) line += "; " + std::to_string(snapshot.heldBytes) + " bytes held";
  return line;
}

// Builds the operator's page: a heading, the table with notes under the links that need them, then
// disk, rotation and process figures, and the summary line last.
std::string statusText(const StatusSnapshot& snapshot, const ProcessUsage& usage,
                       const Clock& clock) {
  // Starts at the length of the heading PBX, so the column fits its title even when there are no
  // links.
  std::size_t peerWidth = 3;
  for (const LinkSnapshot& link : snapshot.links) peerWidth = std::max(peerWidth, link.peer.size());
  std::string text = snapshot.program + " " + version::kText + ", " + snapshot.mode +
                     " mode, running since " + dateTime(clock, snapshot.started) + " in " +
                     snapshot.folder + "\n";
  // An estimate that spares repeated growth in the table; a row that needs more than this only
  // costs another allocation.
  text.reserve(text.size() + snapshot.links.size() * (peerWidth + 160));
  appendPadded(text, "LINK", 6);
  appendPadded(text, "PBX", peerWidth + 2);
  appendPadded(text, "STATE", 12);
  appendPadded(text, "SINCE", 21);
  appendPadded(text, "LAST TICKET", 21);
  appendPadded(text, "RECORDS", 10, true);
  appendPadded(text, "BYTES", 14, true);
  text += "  FILE\n";
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  for (const LinkSnapshot& link : snapshot.links) {
    records += link.records;
    bytes += link.bytes;
    appendPadded(text, std::to_string(link.index), 6);
    appendPadded(text, link.peer, peerWidth + 2);
    appendPadded(text, link.state, 12);
    // Shows the first failure for a link that is down, so this column agrees with the "down since"
    // note below the row.
    appendPadded(text, dateTime(clock, sinceOf(link)), 21);
    appendPadded(text, link.lastTicket == 0 ? "-" : dateTime(clock, link.lastTicket), 21);
    appendPadded(text, std::to_string(link.records), 10, true);
    appendPadded(text, std::to_string(link.bytes), 14, true);
    text += "  ";
    text += link.openFile.empty() ? "-" : link.openFile;
    text += "\n";
    // What an operator must act on, under the link it is about.
    if (!link.up && link.downSince != 0) {
      text += "      down since " + dateTime(clock, link.downSince) + " (" +
              age(snapshot.now - link.downSince) + ")";
      if (!link.lastError.empty()) {
        text += ", last error at " + dateTime(clock, link.lastErrorAt) + ": " + link.lastError;
      }
      text += "\n";
    }
    if (link.paused != PauseReason::kNone) {
      text += "      reading paused: " + pauseReasonName(link.paused);
      if (link.heldBytes > 0) text += ", " + std::to_string(link.heldBytes) + " bytes held";
      text += "\n";
    }
    // Keeps quiet links to a single row. Disconnects are printed in the note but do not bring it
    // about on their own.
    if (link.connects + link.errors + link.busyAnswers + link.keepAlives > 0) {
      text += "      " + std::to_string(link.connects) + " connects, " +
              std::to_string(link.disconnects) + " disconnects, " + std::to_string(link.errors) +
              " errors, " + std::to_string(link.busyAnswers) + " busy answers, " +
              std::to_string(link.keepAlives) + " keep-alives answered\n";
    }
  }
  text += "Disk reserve: " + std::to_string(snapshot.reserveLeft) + " of " +
          std::to_string(snapshot.reserveSize) + " bytes left";
  if (snapshot.reserveInUseSince != 0) {
    text += ", in use since " + dateTime(clock, snapshot.reserveInUseSince) + " (the disk is full)";
  }
  // A negative figure means the free space could not be told, while 0 is a real value and is
  // printed.
  text += "; data folder: " +
          (snapshot.freeSpace < 0 ? std::string("free space unknown")
                                  : std::to_string(snapshot.freeSpace) + " bytes free") +
          "\n";
  text += "Rotations: " + std::to_string(snapshot.rotations);
  // Negative stands for no duration to show; a rotation that took 0 ms is still reported.
  if (snapshot.lastRotationMilliseconds >= 0) {
    text += ", the last took " + std::to_string(snapshot.lastRotationMilliseconds) + " ms";
  }
  text += "; " + std::to_string(snapshot.heldBytes) + " bytes held in memory\n";
  if (!snapshot.unfinalised.empty()) {
    // Takes the first entry as the oldest, so whoever fills the list must keep it in order of age;
    // nothing here sorts it.
    text += plural(snapshot.unfinalised.size(), "working file") +
            " could not be finalised, the oldest for " +
            age(snapshot.now - snapshot.unfinalised.front().since) + ":\n";
    for (const StuckFile& file : snapshot.unfinalised) {
      text += "      " + file.path + " (since " + dateTime(clock, file.since) + ")\n";
    }
  }
  if (usage.known) {
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.2f", usage.cpuSeconds);
    // The largest 64-bit value stands for no limit, and the "of N" part is then dropped.
    text +=
        "Process: " + std::to_string(usage.openFiles) + " descriptors open" +
        (snapshot.openFileLimit == UINT64_MAX ? std::string()
                                              : " of " + std::to_string(snapshot.openFileLimit)) +
        ", " + std::to_string(usage.residentBytes) + " bytes resident, " + cpu + " s CPU\n";
  }
  // The totals were summed while the rows were written, so they match the table above.
  return text + summaryLine(snapshot) + "; " + std::to_string(records) + " records, " +
         std::to_string(bytes) + " bytes since the start\n";
}

// Writes the families one after another, each headed by its HELP and TYPE lines. A value that is
// unknown leaves its whole family out, so that a scraper does not take a made-up 0 for a
// measurement.
std::string metricsText(const StatusSnapshot& snapshot, const ProcessUsage& usage) {
  std::string text;
  // The fifteen per-link families below share the 1800 bytes, about 120 for each sample line.
  text.reserve(4096 + snapshot.links.size() * 1800);
  auto family = [&text](const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
  };
  auto sample = [&text](const char* name, const std::string& value) {
    text += name;
    text += ' ';
    text += value;
    text += '\n';
  };
  family("drennik_build_info", "gauge", "The collector's version and mode; always 1.");
  // The mode is escaped but the version is not, so the version text must hold no quote, backslash
  // or line feed.
  text += std::string("drennik_build_info{version=\"") + version::kText + "\",mode=\"" +
          labelValue(snapshot.mode) + "\"} 1\n";
  family("drennik_running", "gauge", "1 while the service runs: started and not stopping.");
  sample("drennik_running", snapshot.running ? "1" : "0");
  family("process_start_time_seconds", "gauge", "When the process started, in Unix time.");
  sample("process_start_time_seconds", std::to_string(snapshot.started));
  if (usage.known) {
    family("process_open_fds", "gauge", "Open file descriptors (handles on Windows).");
    sample("process_open_fds", std::to_string(usage.openFiles));
    family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample("process_resident_memory_bytes", std::to_string(usage.residentBytes));
    family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.3f", usage.cpuSeconds);
    sample("process_cpu_seconds_total", cpu);
  }
  if (snapshot.openFileLimit != UINT64_MAX) {
    family("process_max_fds", "gauge", "The open-file limit in force.");
    sample("process_max_fds", std::to_string(snapshot.openFileLimit));
  }

  family("drennik_disk_reserve_bytes", "gauge", "The size of the disk reserve as set.");
  sample("drennik_disk_reserve_bytes", std::to_string(snapshot.reserveSize));
  family("drennik_disk_reserve_left_bytes", "gauge", "What is left of the disk reserve.");
  sample("drennik_disk_reserve_left_bytes", std::to_string(snapshot.reserveLeft));
  family("drennik_disk_reserve_in_use_since_timestamp_seconds", "gauge",
         "Since when tickets go into the disk reserve (the disk is full), in Unix time; 0 while "
         "not in use.");
  sample("drennik_disk_reserve_in_use_since_timestamp_seconds",
         std::to_string(snapshot.reserveInUseSince));
  if (snapshot.freeSpace >= 0) {
    family("drennik_data_folder_free_bytes", "gauge", "Free space on the data folder's disk.");
    sample("drennik_data_folder_free_bytes", std::to_string(snapshot.freeSpace));
  }
  family("drennik_unfinalised_files", "gauge",
         "Working files that could not be finalised and keep their working names.");
  sample("drennik_unfinalised_files", std::to_string(snapshot.unfinalised.size()));
  family("drennik_unfinalised_oldest_age_seconds", "gauge",
         "How long the oldest of them has waited; 0 when there is none.");
  // Clamped at 0 like the ages in the texts, in case the clock was set back after the file got
  // stuck.
  sample("drennik_unfinalised_oldest_age_seconds",
         std::to_string(
             snapshot.unfinalised.empty()
                 ? 0
                 : std::max<std::int64_t>(0, snapshot.now - snapshot.unfinalised.front().since)));
  family("drennik_rotations_total", "counter", "File rotations since the start.");
  sample("drennik_rotations_total", std::to_string(snapshot.rotations));
  if (snapshot.lastRotationMilliseconds >= 0) {
    family("drennik_last_rotation_duration_seconds", "gauge",
           "How long the last rotation took, its finalisation included.");
    char seconds[32];
    // Dividing as a floating-point number keeps the fraction: 1500 ms become 1.500, where whole
    // numbers would give 1.
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  static_cast<double>(snapshot.lastRotationMilliseconds) / 1000.0);
    sample("drennik_last_rotation_duration_seconds", seconds);
  }
  family("drennik_held_bytes", "gauge",
         "Bytes of tickets held in memory because they could not be written.");
  sample("drennik_held_bytes", std::to_string(snapshot.heldBytes));

  family("drennik_links", "gauge", "Configured links.");
  sample("drennik_links", std::to_string(snapshot.links.size()));
  family("drennik_links_up", "gauge", "Links whose connection is up.");
  sample("drennik_links_up", std::to_string(linksUp(snapshot)));
  family("drennik_links_paused", "gauge", "Links that do not read from their PBX, by reason.");
  // Each reason gets its sample even when its count is 0, so its series does not come and go. A
  // new pause reason has to be added here, in summaryLine and in pauseReasonName; the names here
  // are label values with underscores, not the words shown to operators.
  for (const auto& [reason, name] : {std::pair{PauseReason::kDiskFull, "disk_full"},
                                     std::pair{PauseReason::kWriteFailure, "write_failure"},
                                     std::pair{PauseReason::kDescriptors, "descriptors"}}) {
    text += std::string("drennik_links_paused{reason=\"") + name + "\"} " +
            std::to_string(linksPaused(snapshot, reason)) + "\n";
  }

  // Built once for each link and used by every per-link family, which saves escaping the peer
  // again each time. Entry and link share the same index, and the text ends with the blank that
  // goes before the value.
  std::vector<std::string> labels;
  labels.reserve(snapshot.links.size());
  for (const LinkSnapshot& link : snapshot.links) {
    labels.push_back("{link=\"" + std::to_string(link.index) + "\",peer=\"" +
                     labelValue(link.peer) + "\"} ");
  }
  // One family at a time, as the format asks: every link's sample of it.
  auto perLink = [&](const char* name, const char* type, const char* help, auto value) {
    family(name, type, help);
    for (std::size_t at = 0; at < snapshot.links.size(); ++at) {
      text += name;
      text += labels[at];
      // The value functions return whole numbers; a floating-point result would be printed by
      // to_string with six decimals.
      text += std::to_string(value(snapshot.links[at]));
      text += '\n';
    }
  };
  perLink("drennik_link_up", "gauge", "1 while the link's connection is up.",
          [](const LinkSnapshot& l) { return l.up ? 1 : 0; });
  // Exports the raw start of the state, not the result of sinceOf. For a link that first failed at
  // 1000 and entered its present state at 1600, this gives 1600, while the status page and the
  // next family give 1000.
  perLink("drennik_link_state_since_timestamp_seconds", "gauge",
          "When the link entered its present state, in Unix time.",
          [](const LinkSnapshot& l) { return l.stateSince; });
  // The link being up is tested first, so a downSince still set from an earlier run of failures is
  // not exported.
  perLink("drennik_link_down_since_timestamp_seconds", "gauge",
          "The first failure of the link's present run of failures, in Unix time; 0 while it "
          "is up or has not failed.",
          [](const LinkSnapshot& l) { return l.up ? 0 : l.downSince; });
  perLink("drennik_link_last_error_timestamp_seconds", "gauge",
          "When the link's last socket error came, in Unix time; 0 before the first.",
          [](const LinkSnapshot& l) { return l.lastErrorAt; });
  perLink("drennik_link_reading_paused", "gauge",
          "1 while the link does not read from its PBX (disk full, a write failure, or no "
          "descriptor left to connect it).",
          [](const LinkSnapshot& l) { return l.paused == PauseReason::kNone ? 0 : 1; });
  perLink("drennik_link_held_bytes", "gauge", "Bytes of the link's tickets held in memory.",
          [](const LinkSnapshot& l) { return l.heldBytes; });
  perLink("drennik_link_connects_total", "counter", "Connections established since the start.",
          [](const LinkSnapshot& l) { return l.connects; });
  perLink("drennik_link_disconnects_total", "counter", "Connections ended since the start.",
          [](const LinkSnapshot& l) { return l.disconnects; });
  perLink("drennik_link_errors_total", "counter", "Socket errors since the start.",
          [](const LinkSnapshot& l) { return l.errors; });
  perLink("drennik_link_busy_answers_total", "counter", "Busy answers of the PBX since the start.",
          [](const LinkSnapshot& l) { return l.busyAnswers; });
  perLink("drennik_link_keepalives_answered_total", "counter",
          "Keep-alive requests of the PBX answered since the start.",
          [](const LinkSnapshot& l) { return l.keepAlives; });
  perLink("drennik_link_records_total", "counter", "Records written since the start.",
          [](const LinkSnapshot& l) { return l.records; });
  perLink("drennik_link_bytes_total", "counter",
          "Bytes written since the start, line ends included.",
          [](const LinkSnapshot& l) { return l.bytes; });
  perLink("drennik_link_last_ticket_timestamp_seconds", "gauge",
          "When the link's last ticket was written, in Unix time; 0 before the first.",
          [](const LinkSnapshot& l) { return l.lastTicket; });
  // Tells only whether a file is open; its path as a label would start a new series with each new
  // file.
  perLink("drennik_link_file_open", "gauge", "1 while the link has an open working file.",
          [](const LinkSnapshot& l) { return l.openFile.empty() ? 0 : 1; });
  return text;
}

// An empty result means healthy. A stopped service is reported alone, before the other checks.
// Links that are merely down do not count as a problem here; paused links, held bytes and files
// not finalised do.
std::string healthProblem(const StatusSnapshot& snapshot) {
  if (!snapshot.running) return "the service is not running";
  std::string problem;
  auto add = [&problem](const std::string& part) {
    problem += problem.empty() ? part : "; " + part;
  };
  const auto paused =
      std::find_if(snapshot.links.begin(), snapshot.links.end(),
                   [](const LinkSnapshot& l) { return l.paused != PauseReason::kNone; });
  if (paused != snapshot.links.end()) {
    // Subtracting the links that are not paused counts the rest whatever their reason: 5 links
    // with 3 not paused give 2. The number, peer and reason in the message are those of the first
    // paused link, and the others may have another reason.
    const auto count =
        static_cast<std::size_t>(snapshot.links.size() - linksPaused(snapshot, PauseReason::kNone));
    add(plural(count, "link") + " paused, link " + std::to_string(paused->index) + " (" +
        paused->peer + ") for " + pauseReasonName(paused->paused));
  }
  if (snapshot.heldBytes > 0) add(std::to_string(snapshot.heldBytes) + " bytes of tickets held");
  if (!snapshot.unfinalised.empty()) {
    add(plural(snapshot.unfinalised.size(), "working file") + " not finalised, the oldest for " +
        age(snapshot.now - snapshot.unfinalised.front().since));
  }
  return problem;
}

}  // namespace drennik
