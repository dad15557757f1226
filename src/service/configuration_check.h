#pragma once

#include <string>
#include <vector>

#include "service/ini_file.h"

namespace drennik {

// One problem of an INI file. An error fails the start; a warning starts
// but is probably not what was meant.
struct Finding {
  enum class Severity { kError, kWarning };
  Severity severity = Severity::kWarning;
  int line = 0;       // 0: the file as a whole
  std::string where;  // "[TCP Service] file_interval", "[Commands]", ""
  std::string text;
};

// Reads a loaded INI file as the start sequence does, with the same rules,
// and lists every problem instead of stopping at the first: the failures
// of the start, in the order in which the start meets them, then the
// warnings. The first error is the one the start reports.
std::vector<Finding> CheckConfiguration(const IniFile& ini);

// The findings as the terminal shows them, one line each in line order,
// "path:line: error: [section] key: text", and a closing summary line.
std::string formatFindings(const std::string& iniPath, const std::vector<Finding>& findings);

// Whether any finding is an error.
bool startWouldFail(const std::vector<Finding>& findings);

}  // namespace drennik
