#pragma once

#include <cstdint>
#include <string>

namespace drennik {

// Section "TCP Service" of the INI file, read once at start. Intervals are
// seconds, counted as timer ticks.
struct ServiceSettings {
  std::string extension;
  std::int32_t file_interval = 0;
  std::int32_t connection_interval = 0;
  bool debug_mode = false;
  std::int16_t eliminate_nonascii = 0;
  bool eliminate_0 = false;
  std::int32_t timeout_interval = 0;
  // MiB kept free in the data folder for the tickets of a full disk; 0: none.
  std::int32_t disk_reserve_mb = 0;
  // Section "Status": where the HTTP endpoint for metrics and health
  // listens; an empty host: no endpoint.
  std::string status_host;
  std::uint16_t status_port = 0;
};

}  // namespace drennik
