#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace pbxsim {

// The tickets of one PBX, in order, over all its connections.
class TicketSource {
 public:
  // Generated tickets of the given size and kind for PBX number pbx.
  TicketSource(unsigned pbx, std::size_t size, TicketBytes kind, std::uint64_t limit);
  // Tickets taken in turn from a list, repeated when the limit asks for
  // more; a limit of 0 takes the list once.
  TicketSource(std::vector<Bytes> list, std::uint64_t limit);

  // The next ticket, or no value once the limit is reached.
  std::optional<Bytes> next();
  bool exhausted() const { return limit_ != 0 && issued_ >= limit_; }
  // Tickets handed out so far; the last one handed out has this number.
  std::uint64_t issued() const { return issued_; }

 private:
  unsigned pbx_ = 0;
  std::size_t size_ = 0;
  TicketBytes kind_ = TicketBytes::ascii;
  std::vector<Bytes> list_;
  std::uint64_t limit_ = 0;
  std::uint64_t issued_ = 0;
};

// Generated ticket number seq of PBX pbx: "pbx<pbx> <seq, 9 digits> " and a
// filler that shifts with seq, cut or filled to size bytes. The ascii kind
// holds printable characters only; the mixed kind puts CR LF, tab, ESC, DEL,
// zero and high bytes in the filler. Neither holds a default command of the
// exchange, nor is a one-byte ticket "P", "S" or "U".
Bytes generateTicket(unsigned pbx, std::uint64_t seq, std::size_t size, TicketBytes kind);

// Reads a ticket file: one ticket per line, the line break (LF or CR LF) not
// included, empty lines skipped; with notation each line is decoded from the
// command notation. Throws std::runtime_error naming the file and line.
std::vector<Bytes> readTicketFile(const std::string& path, bool notation);

}  // namespace pbxsim
