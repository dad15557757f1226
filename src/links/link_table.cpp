#include "links/link_table.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace drennik {

void LinkTable::append(ClientSocket& link) {
  std::string key = link.remoteHost();
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!hosts_.insert(std::move(key)).second) {
    throw std::invalid_argument("Host " + link.remoteHost() +
                                " is configured for two links (key exists already)");
  }
  links_.push_back(&link);
}

}  // namespace drennik
