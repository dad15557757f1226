#pragma once

// Names of the per-link output files. A file carries the working extension
// "vrk" while it may still be written and its final extension once closed.

#include <cstddef>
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
// handed over: the final names it makes end in ".vrk" again. "vrk" without
// a dot makes names such as 3_20240305140709vrk, which are no working files.
bool keepsWorkingExtension(const std::string& extension);

// The longest name a file may have, in bytes: the common limit of the file
// systems on both systems.
inline constexpr std::size_t kLongestFileName = 255;
// The length of the longest final name `extension` makes: that of link
// 32767.
std::size_t longestFinalName(const std::string& extension);

// Throws std::invalid_argument ("Invalid extension: ...") for an extension
// that keeps the working extension, or that makes final names longer than
// kLongestFileName, which no rotation could ever give its file.
void refuseExtension(const std::string& extension);

}  // namespace drennik
