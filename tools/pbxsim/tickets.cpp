/*
 * Supplies the tickets a simulated PBX sends, either made up on demand or replayed from a file. A
 * TicketSource built from a list cycles through it, and one without a list calls generateTicket
 * with its running count. That count is the only state that advances, so a generated ticket
 * depends only on PBX, sequence number, size and kind.
 */
#include "tickets.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pbxsim {

namespace {

constexpr std::string_view kAsciiFiller =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Every zero byte is followed by a letter, so no default command (each
// begins 00 01, 00 02, 00 03 or 00 08) can form inside a ticket.
constexpr char kMixedFillerText[] = "ab\r\ncd\tef\x00gh\x1bij\xe9kl\x7fmn\xffop";
// The explicit length keeps all 24 bytes; without it the view would end at the embedded zero.
constexpr std::string_view kMixedFiller(kMixedFillerText, sizeof kMixedFillerText - 1);

}  // namespace

Bytes generateTicket(unsigned pbx, std::uint64_t seq, std::size_t size, TicketBytes kind) {
  char header[48];
  const int length = std::snprintf(header, sizeof header, "pbx%u %09llu ", pbx,
                                   static_cast<unsigned long long>(seq));
  Bytes ticket(header, static_cast<std::size_t>(length));
  const std::string_view filler = kind == TicketBytes::ascii ? kAsciiFiller : kMixedFiller;
  // With the ascii filler of 62 characters, seq 63 starts at index 1, so PBX 1 at size 16 gives
  // "pbx1 000000063 1".
  for (std::size_t i = seq % filler.size(); ticket.size() < size; i = (i + 1) % filler.size()) {
    ticket.push_back(filler[i]);
  }
  // Only matters when size is shorter than the header, which the loop leaves whole.
  ticket.resize(size);
  return ticket;
}

std::vector<Bytes> readTicketFile(const std::string& path, bool notation) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open ticket file " + path);
  std::vector<Bytes> tickets;
  std::string line;
  // Skipped lines count too, so the number in an error matches the file.
  for (unsigned number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!notation) {
      tickets.push_back(std::move(line));
      continue;
    }
    try {
      tickets.push_back(decodeNotation(line));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + e.what());
    }
    if (tickets.back().empty()) tickets.pop_back();
  }
  if (in.bad()) throw std::runtime_error("cannot read ticket file " + path);
  // An empty list must not get through, since next() would take it for generated mode.
  if (tickets.empty()) throw std::runtime_error("ticket file " + path + " holds no ticket");
  return tickets;
}

TicketSource::TicketSource(unsigned pbx, std::size_t size, TicketBytes kind, std::uint64_t limit)
    : pbx_(pbx), size_(size), kind_(kind), limit_(limit) {}

// limit_ reads the member list_, which is declared earlier and so already filled; the parameter
// has been moved from.
TicketSource::TicketSource(std::vector<Bytes> list, std::uint64_t limit)
    : list_(std::move(list)), limit_(limit == 0 ? list_.size() : limit) {}

std::optional<Bytes> TicketSource::next() {
  if (exhausted()) return std::nullopt;
  // Counting first makes generated tickets start at 1; the list index subtracts it again, so with
  // three entries the fourth call returns entry 0.
  ++issued_;
  if (!list_.empty()) return list_[(issued_ - 1) % list_.size()];
  return generateTicket(pbx_, issued_, size_, kind_);
}

}  // namespace pbxsim
