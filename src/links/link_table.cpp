/*
 * Appends links in order while a set of host keys refuses duplicates.
 */
#include "links/link_table.h"

#include <stdexcept>

#include "service/ascii_text.h"

namespace drennik {

std::string LinkTable::hostKey(const std::string& host) { return lowerAscii(host); }

void LinkTable::append(ClientSocket& link) {
  // Inserting the key first means a refused link never reaches links_.
  if (!hosts_.insert(hostKey(link.remoteHost())).second) {
    throw std::invalid_argument("Host " + link.remoteHost() +
                                " is configured for two links (key exists already)");
  }
  links_.push_back(&link);
}

}  // namespace drennik
