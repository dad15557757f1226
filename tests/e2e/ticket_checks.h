#pragma once

// What the simulator sent against what the collector stored: the wire bytes
// of the default commands, the ticket stream of a .sent record, and the
// checks on ticket files. Shared by the tests of the real binary and those
// of the collector in process.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace drennik::e2e {

// What the simulator sends besides tickets, with the default commands.
inline const std::string kProceed("\x00\x01\x50", 3);
inline const std::string kBusy("\x00\x01\x55", 3);
inline const std::string kInitRsp("\x00\x03\x01\x00\x01", 5);
inline const std::string kTestReq = std::string("\x00\x08", 2) + "TEST_REQ";
// What the collector sends, in the simulator's hex.
inline const std::string kOnConnectHex = "000153";
inline const std::string kInitReqHex = "00020000";
inline const std::string kTestRspHex = "0008544553545F525350";
inline const std::string kCrLf = "\r\n";

inline constexpr std::size_t kTicketSize = 80;  // the simulator's default

inline std::string removeAll(std::string text, const std::string& term) {
  for (auto at = text.find(term); at != std::string::npos; at = text.find(term, at)) {
    text.erase(at, term.size());
  }
  return text;
}

// The ticket bytes of a .sent record: everything but the handshake answers
// and the keep-alives, none of which a generated ticket can hold.
inline std::string ticketStream(const std::string& sent) {
  std::string stream = sent;
  for (const std::string* command : {&kProceed, &kBusy, &kInitRsp, &kTestReq}) {
    stream = removeAll(stream, *command);
  }
  return stream;
}

// The stream cut into tickets of one size.
inline std::vector<std::string> ticketsOf(const std::string& stream, std::size_t size) {
  std::vector<std::string> tickets;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    tickets.push_back(stream.substr(at, size));
  }
  return tickets;
}

// What the filter table makes of one ticket, worked out here on its own.
inline std::string filtered(const std::string& ticket, int mode, bool removeZero) {
  std::string out;
  for (const char c : ticket) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 32 && byte != '\n' && byte != '\r';
    if (mode == 1 || mode == 2) {
      if (control) continue;
      if (byte >= 128) {
        if (mode == 2) out += ' ';
        continue;
      }
    } else if (byte == 0 && removeZero) {
      continue;
    }
    out += c;
  }
  return out;
}

// The number of records when `file` holds `tickets` in order, each record one
// ticket or several that TCP joined into one chunk, each record followed by
// CR LF; none when it holds anything else. A record boundary can be told from
// a CR LF inside a ticket because every ticket begins "pbx".
inline std::optional<std::size_t> recordsOf(const std::string& file,
                                            const std::vector<std::string>& tickets) {
  std::size_t at = 0;
  std::size_t records = 0;
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    if (file.compare(at, tickets[i].size(), tickets[i]) != 0) return std::nullopt;
    at += tickets[i].size();
    if (file.compare(at, kCrLf.size(), kCrLf) == 0) {
      at += kCrLf.size();
      ++records;
    } else if (i + 1 == tickets.size()) {
      return std::nullopt;
    }
  }
  if (at != file.size()) return std::nullopt;
  return records;
}

// `items` occur in `text` in this order.
inline ::testing::AssertionResult inOrder(const std::string& text,
                                          const std::vector<std::string>& items) {
  std::size_t at = 0;
  for (const auto& item : items) {
    const auto found = text.find(item, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << item << "\"\n"
                                           << text;
    }
    at = found + item.size();
  }
  return ::testing::AssertionSuccess();
}

// The final name of a file of link `link` with the default extension.
inline bool isFinalName(const std::string& name, int link = 1) {
  const std::regex pattern(std::to_string(link) + "_[0-9]{14}\\.dat");
  return std::regex_match(name, pattern);
}

}  // namespace drennik::e2e
