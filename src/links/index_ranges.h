#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drennik {

// Link indexes as runs for a person to read: "3, 7-9, 151-1000". The
// indexes are sorted first; runs past `maxRuns` are cut to ", ...", so that
// thousands of scattered links still make one short line.
std::string indexRanges(std::vector<std::int16_t> indexes, std::size_t maxRuns = 8);

}  // namespace drennik
