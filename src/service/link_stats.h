#pragma once

#include <cstdint>
#include <string>

#include "platform/client_socket.h"

namespace drennik {

// What a link has done since the start, for --status, --metrics and the
// service manager's status line. The ticket path only adds to the counters;
// every text is built from them on request.
struct LinkStats {
  std::uint64_t records = 0;                 // records written to the link's files
  std::uint64_t bytes = 0;                   // their bytes, CR LF included
  std::int64_t lastTicket = 0;               // Unix time of the last record; 0: none yet
  SocketState state = SocketState::kClosed;  // the socket state last seen
  std::int64_t stateSince = 0;               // Unix time that state began; 0: since the start
  std::uint64_t errors = 0;                  // socket errors
  std::string lastError;                     // the last one's description, until the link is up
  std::string fileName;                      // the working file opened last (no folder)
};

}  // namespace drennik
