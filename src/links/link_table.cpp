#include "links/link_table.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace drennik {

std::string LinkTable::hostKey(const std::string& host) {
  std::string key = host;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

void LinkTable::append(ClientSocket& link) {
  if (!hosts_.insert(hostKey(link.remoteHost())).second) {
    throw std::invalid_argument("Host " + link.remoteHost() +
                                " is configured for two links (key exists already)");
  }
  links_.push_back(&link);
}

}  // namespace drennik
