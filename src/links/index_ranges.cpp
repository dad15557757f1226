/*
 * Sorts its own copy of the indexes, drops duplicates and folds consecutive numbers into runs in
 * one pass.
 */
#include "links/index_ranges.h"

#include <algorithm>

namespace drennik {

std::string indexRanges(std::vector<std::int16_t> indexes, std::size_t maxRuns) {
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::string text;
  std::size_t runs = 0;
  for (std::size_t first = 0; first < indexes.size();) {
    std::size_t last = first;
    while (last + 1 < indexes.size() && indexes[last + 1] == indexes[last] + 1) ++last;
    // Tested only when another run exists, so exactly maxRuns runs end without dots; with maxRuns
    // 2, 1, 2, 5, 9 gives "1-2, 5, ...".
    if (runs == maxRuns) return text + ", ...";
    if (runs > 0) text += ", ";
    text += std::to_string(indexes[first]);
    if (last > first) text += "-" + std::to_string(indexes[last]);
    ++runs;
    first = last + 1;
  }
  return text;
}

}  // namespace drennik
