#include "tickets/filter_ticket.h"

namespace drennik {

namespace {

constexpr unsigned char kSpace = 32;

// What the filter does with one byte.
enum class Action : unsigned char { kKeep, kRemove, kSpace };

constexpr Action actionFor(unsigned char byte, std::int16_t mode, bool removeZero) {
  if (mode == 1 || mode == 2) {
    if (byte == 10 || byte == 13) return Action::kKeep;  // line breaks survive
    if (byte < 32) return Action::kRemove;
    if (byte < 128) return Action::kKeep;
    return mode == 1 ? Action::kRemove : Action::kSpace;
  }
  return byte == 0 && removeZero ? Action::kRemove : Action::kKeep;
}

}  // namespace

ByteString FilterTicket(const ByteString& chunk, std::int16_t mode, bool removeZero) {
  ByteString result;
  result.reserve(chunk.size());
  for (const char c : chunk) {
    switch (actionFor(static_cast<unsigned char>(c), mode, removeZero)) {
      case Action::kKeep:
        result.push_back(c);
        break;
      case Action::kSpace:
        result.push_back(static_cast<char>(kSpace));
        break;
      case Action::kRemove:
        break;
    }
  }
  return result;
}

}  // namespace drennik
