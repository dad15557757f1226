#pragma once

// Names of the per-link output files. A file carries the working extension
// "vrk" while it may still be written and its final extension once closed.

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace drennik {

inline constexpr const char* kWorkingExtension = "vrk";

// The 14 digits yyyymmddhhnnss of a local date and time.
std::string timeStamp(const LocalDateTime& when);

// The working file name (no folder) of a link's file opened at `when`:
// index, "_", time stamp, ".vrk". Example: 3_20240305140709.vrk.
std::string workingFileName(std::int16_t index, const LocalDateTime& when);

// The name less its last "." and what follows, then `extension` verbatim
// (no dot added or removed): 3_20240305140709.vrk with ".dat" gives
// 3_20240305140709.dat, with "" gives 3_20240305140709.
std::string finalFileName(const std::string& workingName, const std::string& extension);

// Whether the text after the last "." of `name`, lower-cased, is "vrk".
// A name without a dot has an empty extension and is no working file.
bool isWorkingFile(const std::string& name);

// The link index a working file name begins with (3 for 3_20240305140709.vrk);
// 0 when the name is no working file of a link.
std::int32_t linkOfWorkingFile(const std::string& name);

// Whether `extension` would leave finalised files as working files, never
// handed over: it is "vrk" (letter case and a leading dot aside), or the
// final names it makes end in ".vrk" again.
bool keepsWorkingExtension(const std::string& extension);
// Throws std::invalid_argument ("Invalid extension: ...") for such an
// extension.
void refuseWorkingExtension(const std::string& extension);

}  // namespace drennik
