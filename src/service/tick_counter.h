#pragma once

#include <limits>
#include <stdexcept>
#include <string>

namespace drennik {

// Counters never wrap: an increment past the largest value is a failure and
// leaves the counter where it was, so every later tick fails the same way.
template <typename Counter>
void advanceTickCounter(Counter& counter, const char* name) {
  if (counter == std::numeric_limits<Counter>::max()) {
    throw std::overflow_error(std::string("Overflow: tick counter ") + name +
                              " is at its largest value");
  }
  ++counter;
}

}  // namespace drennik
