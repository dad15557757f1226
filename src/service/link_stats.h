#pragma once

#include <cstdint>
#include <string>

#include "platform/client_socket.h"

namespace drennik {

// What a link has done since the start, for --status, --metrics, the status
// endpoint and the service manager's status line. The ticket path only adds
// to the counters; every text is built from a snapshot of them.
struct LinkStats {
  std::uint64_t records = 0;                 // records written to the link's files
  std::uint64_t bytes = 0;                   // their bytes, CR LF included
  std::int64_t lastTicket = 0;               // Unix time of the last record; 0: none yet
  SocketState state = SocketState::kClosed;  // the socket state last seen
  std::int64_t stateSince = 0;               // Unix time that state began; 0: since the start
  // Unix time of the first failure of the present run of failures, kept
  // across the retries that follow; 0 while the link is up or has not
  // failed since it last was.
  std::int64_t downSince = 0;
  std::uint64_t connects = 0;     // connections established
  std::uint64_t disconnects = 0;  // connections that ended, for whatever reason
  std::uint64_t errors = 0;       // socket errors
  std::uint64_t busyAnswers = 0;  // busy answers of the PBX
  std::uint64_t keepAlives = 0;   // keep-alive requests answered
  std::string lastError;          // the last error's description, until the link is up
  std::int64_t lastErrorAt = 0;   // Unix time of the last error; 0: none yet
  std::string fileName;           // the working file opened last (no folder)
};

}  // namespace drennik
