#pragma once

// The texts that tell how the running collector does: the --status table,
// the metrics exposition, the health verdict and the one-line summary for
// the service manager. Pure functions of a snapshot: they run on whatever
// thread asks, never on the service's state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/client_socket.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "reporting/status_snapshot.h"

namespace drennik {

// "closed", "connecting", "up", "closing", "error".
std::string stateName(SocketState socketState);

// "disk full", "write failure", "descriptors"; "" for kNone.
std::string pauseReasonName(PauseReason reason);

// "12 of 14 links up, last ticket 3 s ago", and what needs an operator:
// "; 14 paused (disk full); 2 files not finalised; 4096 bytes held".
std::string summaryLine(const StatusSnapshot& snapshot);

// A header, one line per link (index, PBX, state, since, last ticket,
// records, bytes, open working file) and the lines of what went wrong on
// it, the service's figures, and the summary.
std::string statusText(const StatusSnapshot& snapshot, const ProcessUsage& usage,
                       const Clock& clock);

// The same in the Prometheus text exposition format (version 0.0.4).
std::string metricsText(const StatusSnapshot& snapshot, const ProcessUsage& usage);

// Empty while the service runs, no link is paused, nothing is held and
// every file is finalised; otherwise one line that says what is wrong.
std::string healthProblem(const StatusSnapshot& snapshot);

// A label value of the exposition format: backslash, double quote and line
// feed escaped, and every byte that is not part of valid UTF-8 written as
// \xNN (a literal backslash, then the byte in hex).
std::string labelValue(std::string_view text);

}  // namespace drennik
