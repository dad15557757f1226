/*
 * Turns INI values into host and port pairs and derives the base name of the INI file. Both
 * splitters leave the port text to portNumber and put the place of the value in front of its
 * failure text. A listen port is held to 1 to 65535 here; a link port is not.
 */
#include "service/configuration.h"

#include <algorithm>
#include <stdexcept>

#include "service/numeric_value.h"

namespace drennik {

HostAndPort splitLinkValue(const std::string& value, std::int32_t index) {
  // Two colons are refused, so an IPv6 address cannot be a link's host.
  const std::size_t colons = static_cast<std::size_t>(std::count(value.begin(), value.end(), ':'));
  if (value.empty() || colons > 1) throw std::invalid_argument("Invalid IP: " + value);
  if (colons == 0) return {value, kDefaultPort};
  const std::size_t colon = value.find(':');
  const std::string what = "[TCP Service] link " + std::to_string(index);
  try {
    // ":1201" passes with an empty host.
    return {value.substr(0, colon), portNumber(std::string_view(value).substr(colon + 1))};
  } catch (const std::overflow_error& failure) {
    throw std::overflow_error(what + ": " + failure.what());
  } catch (const std::invalid_argument& failure) {
    throw std::invalid_argument(what + ": " + failure.what());
  }
}

HostAndPort splitListenValue(const std::string& value) {
  const std::string what = "[" + std::string(kStatusSection) + "] " + kListenKey + ": ";
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument(what + "\"" + value + "\" is not host:port");
  }
  std::string host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // Without this, "::1" would read as host ":" and port 1.
    throw std::invalid_argument(what + "\"" + value +
                                "\": an IPv6 address stands in brackets, as in [::1]:9187");
  }
  // Both ":9187" and "[]:9187" get here with an empty host.
  if (host.empty()) host = "0.0.0.0";
  std::int32_t port = 0;
  try {
    port = portNumber(std::string_view(value).substr(colon + 1));
  } catch (const std::exception& failure) {
    throw std::invalid_argument(what + failure.what());
  }
  if (port < 1 || port > 65535) {
    throw std::invalid_argument(what + "port " + std::to_string(port) +
                                " is out of range: 1 to 65535");
  }
  return {host, port};
}

std::string iniBaseName(std::string exeName) {
  // At most two extensions go: a.b.c.exe gives a.b.
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t dot = exeName.rfind('.');
    if (dot != std::string::npos) exeName.erase(dot);
  }
  return exeName;
}

}  // namespace drennik
