#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/client_socket.h"

namespace drennik {

// The configured links in INI order, unique by host text (letter case
// ignored). Built once at start and walked first to last.
class LinkTable {
 public:
  // Appends the link under its remote host. Throws when a link with an equal
  // host text is in the table already.
  void append(ClientSocket& link);

  const std::vector<ClientSocket*>& links() const { return links_; }

  // The text under which a host counts: two hosts are one when these agree.
  static std::string hostKey(const std::string& host);
  std::size_t size() const { return links_.size(); }

 private:
  std::vector<ClientSocket*> links_;
  std::unordered_set<std::string> hosts_;  // lower-cased host texts
};

}  // namespace drennik
