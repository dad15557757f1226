#pragma once

// The texts that tell how the running collector does: the --status table,
// the --metrics exposition and the one-line summary for the service
// manager. Built from the service's state on request only.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/client_socket.h"
#include "platform/clock.h"
#include "service/link_slot.h"

namespace drennik {

struct StatusSource {
  std::string program;  // the executable's name
  std::string mode;     // "service", "debug", "interactive"
  std::string folder;   // the program folder
  std::int64_t now = 0;
  std::int64_t started = 0;
  const std::vector<ClientSocket*>* links = nullptr;  // LinkTable order
  const std::vector<LinkSlot>* slots = nullptr;       // by link index
};

// "closed", "connecting", "up", "closing", "error".
std::string stateName(SocketState socketState);

// "12 of 14 links up, last ticket 3 s ago".
std::string summaryLine(const StatusSource& source);

// A header, one line per link (index, PBX, state, since, last ticket,
// records, bytes, open working file, last error), and the summary.
std::string statusText(const StatusSource& source, const Clock& clock);

// The same counters in the Prometheus text exposition format.
std::string metricsText(const StatusSource& source);

}  // namespace drennik
