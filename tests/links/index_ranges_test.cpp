/*
 * Checks the text indexRanges makes of a list of indexes: sorted, repeats dropped, neighbours
 * joined with a dash, and "..." in place of the runs past maxRuns.
 */
#include "links/index_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drennik {
namespace {

struct RangesCase {
  const char* name;
  std::vector<std::int16_t> indexes;
  std::size_t maxRuns;
  const char* text;
};

void PrintTo(const RangesCase& c, std::ostream* out) { *out << c.name; }

class IndexRanges : public testing::TestWithParam<RangesCase> {};

TEST_P(IndexRanges, JoinsRunsInOrder) {
  const RangesCase& c = GetParam();
  EXPECT_EQ(indexRanges(c.indexes, c.maxRuns), c.text);
}

// maxRuns counts runs, not indexes: {1, 3, 4} fits a limit of 2 because 3-4 is one run, while {1,
// 3, 5, 7} has four runs and is cut after 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexRanges,
    testing::Values(RangesCase{"none", {}, 8, ""}, RangesCase{"one", {7}, 8, "7"},
                    RangesCase{"one_run_unsorted", {153, 151, 152}, 8, "151-153"},
                    RangesCase{"runs_and_singles", {1, 3, 4, 5, 9, 32767}, 8, "1, 3-5, 9, 32767"},
                    RangesCase{"repeated", {4, 4, 5}, 8, "4-5"},
                    RangesCase{"cut_after_the_last_run", {1, 3, 5, 7}, 2, "1, 3, ..."},
                    RangesCase{"exactly_the_runs_allowed", {1, 3, 4}, 2, "1, 3-4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drennik
