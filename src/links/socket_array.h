#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/client_socket.h"

namespace drennik {

// The socket array `wsClient`: one element per link index, created once and
// never destroyed while the service object lives.
class SocketArray {
 public:
  SocketArray(SocketFactory& factory, SocketEvents& events) : factory_(factory), events_(events) {}

  // Creates the element for `index`. Throws when the index is outside 1 to
  // 32767 or an element with that index exists already.
  ClientSocket& create(std::int32_t index);

  // The element of `index`. Throws when there is none.
  ClientSocket& operator[](std::int32_t index) const;
  // The element of `index`, or none.
  ClientSocket* find(std::int32_t index) const;

 private:
  SocketFactory& factory_;
  SocketEvents& events_;
  std::vector<std::unique_ptr<ClientSocket>> elements_;  // by index
};

}  // namespace drennik
