#pragma once

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/service_account.h"
#include "service/configuration_check.h"
#include "service/ini_file.h"

namespace drennik {

// The paths the start reads and writes.
struct StartPaths {
  std::string ini;         // the INI file
  std::string dataFolder;  // data, without a separator at its end
  std::string logFile;     // drennik.log
  char separator = '/';
};

// What the start needs beyond a sound INI file, checked for the user the
// service runs as: the INI file readable and the data folder writable (an
// error each, since the start fails or no ticket can be kept), drennik.log
// writable, an open-file limit that holds the links, and the room for the
// disk reserve (a warning each, as the start gives them). Every finding
// names its path and its reason. A value of the INI file that cannot be
// read (CheckConfiguration reports it) is taken at its default.
std::vector<Finding> CheckStartNeeds(const IniFile& ini, const StartPaths& paths,
                                     ServiceAccount& account, FileSystem& files);

}  // namespace drennik
