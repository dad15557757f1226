/*
 * Keeps each socket at the position of its link index, so a lookup is a bounds check and one
 * vector access.
 */
#include "links/socket_array.h"

#include <stdexcept>
#include <string>

namespace drennik {

ClientSocket& SocketArray::create(std::int32_t index) {
  if (index < 1 || index > 32767) {
    throw std::overflow_error("Overflow: link index " + std::to_string(index) +
                              " is outside 1 to 32767");
  }
  const auto at = static_cast<std::size_t>(index);
  // Creating index 5 first makes six slots, the unused ones null. Growth moves the pointers and
  // not the sockets, so references returned earlier stay valid.
  if (elements_.size() <= at) elements_.resize(at + 1);
  if (elements_[at]) {
    throw std::invalid_argument("Link index " + std::to_string(index) +
                                " is configured twice (socket element exists already)");
  }
  // If the factory throws, the slot stays null and the index can be tried again.
  elements_[at] = factory_.createSocket(static_cast<std::int16_t>(index), events_);
  return *elements_[at];
}

ClientSocket& SocketArray::operator[](std::int32_t index) const {
  ClientSocket* element = find(index);
  if (element == nullptr) {
    throw std::out_of_range("No socket element for link index " + std::to_string(index));
  }
  return *element;
}

ClientSocket* SocketArray::find(std::int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= elements_.size()) return nullptr;
  return elements_[static_cast<std::size_t>(index)].get();
}

}  // namespace drennik
