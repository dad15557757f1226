#include "service/configuration.h"

#include <algorithm>
#include <stdexcept>

#include "service/numeric_value.h"

namespace drennik {

HostAndPort splitLinkValue(const std::string& value, std::int32_t index) {
  const std::size_t colons = static_cast<std::size_t>(std::count(value.begin(), value.end(), ':'));
  if (value.empty() || colons > 1) throw std::invalid_argument("Invalid IP: " + value);
  if (colons == 0) return {value, kDefaultPort};
  const std::size_t colon = value.find(':');
  const std::string what = "[TCP Service] link " + std::to_string(index);
  try {
    return {value.substr(0, colon), portNumber(std::string_view(value).substr(colon + 1))};
  } catch (const std::overflow_error& failure) {
    throw std::overflow_error(what + ": " + failure.what());
  } catch (const std::invalid_argument& failure) {
    throw std::invalid_argument(what + ": " + failure.what());
  }
}

std::string iniBaseName(std::string exeName) {
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t dot = exeName.rfind('.');
    if (dot != std::string::npos) exeName.erase(dot);
  }
  return exeName;
}

}  // namespace drennik
