#pragma once

// What the start sequence and the configuration check both know of the INI
// file: its sections, its keys with their defaults, and the reading of a
// link value.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drennik {

inline constexpr const char* kServiceSection = "TCP Service";
inline constexpr const char* kCommandSection = "Commands";
// Section "Status", key "listen": host:port of the HTTP endpoint for
// metrics and health; no key, no endpoint.
inline constexpr const char* kStatusSection = "Status";
inline constexpr const char* kListenKey = "listen";
inline constexpr std::int32_t kDefaultPort = 1201;

struct KeyDefault {
  const char* name;
  const char* text;
};

// The settings of section "TCP Service", in the order in which they are read.
inline constexpr KeyDefault kSettings[] = {
    {"extension", ".dat"},       {"file_interval", "120"},    {"connection_interval", "180"},
    {"debug_mode", "0"},         {"eliminate_nonascii", "1"}, {"eliminate_0", "1"},
    {"timeout_interval", "180"}, {"disk_reserve_mb", "64"},
};

// The commands of section "Commands", in the order in which they are read.
inline constexpr KeyDefault kCommands[] = {
    {"OnConnect", "000153"},           {"OnConnect_Response1", "000150"},
    {"OnConnect_Response2", "000153"}, {"OnConnect_Response3", "000155"},
    {"INIT_REQ", "00020000"},          {"INIT_RSP", "0003010001"},
    {"TEST_REQ", "0008\"TEST_REQ\""},  {"TEST_RSP", "0008\"TEST_RSP\""},
};

struct HostAndPort {
  std::string host;
  std::int32_t port = kDefaultPort;
};

// A link value: "host" or "host:port". Throws "Invalid IP: " and the value
// for an empty value or one with two colons or more, and a failure naming
// link `index` for a port that is not a number or does not fit.
HostAndPort splitLinkValue(const std::string& value, std::int32_t index);

// The value of [Status] listen: "host:port", "[IPv6 address]:port" or
// ":port" (every address), the port 1 to 65535. Throws a failure that names
// the key and says what is wrong.
HostAndPort splitListenValue(const std::string& value);

// Converts a value of section "TCP Service" by its rule; an overflow names
// the key it came from.
template <typename Rule>
auto converted(std::string_view what, const std::string& text, Rule rule) {
  try {
    return rule(text);
  } catch (const std::overflow_error& failure) {
    throw std::overflow_error("[TCP Service] " + std::string(what) + ": " + failure.what());
  }
}

// The executable's name without its extension, and then without any
// further one: drennik.exe and drennik give drennik, a.b.exe gives a.
std::string iniBaseName(std::string exeName);

}  // namespace drennik
