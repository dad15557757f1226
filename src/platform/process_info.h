#pragma once

#include <cstdint>
#include <string>

namespace drennik {

// What the process uses now.
struct ProcessUsage {
  std::uint64_t openFiles = 0;  // files and sockets (handles on Windows) held open
  std::uint64_t residentBytes = 0;
  double cpuSeconds = 0;  // user and system time together
  bool known = false;     // false where the platform cannot tell
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // The folder that holds the real executable, without a separator at its end.
  virtual std::string programFolder() const = 0;

  // The executable's file name, without folder ("drennik", "drennik.exe").
  virtual std::string exeName() const = 0;

  // The arguments as one text, as the user gave them (joined by blanks).
  virtual std::string commandLine() const = 0;

  // The path separator of this platform ('/' or '\\').
  virtual char pathSeparator() const = 0;

  // How the lines of the program's own text files (its log) end on this
  // platform: LF, or CR LF.
  virtual const char* lineEnd() const { return "\n"; }

  // How many files and sockets the process may hold open at once, by the
  // limit in force; UINT64_MAX where the platform sets no such limit.
  virtual std::uint64_t openFileLimit() const = 0;

  // What the process uses now. Safe to call from any thread; never throws
  // (a figure that cannot be read stays 0, and `known` false when none
  // can).
  virtual ProcessUsage usage() const { return {}; }

  // Claims this program folder for the life of the process. False when
  // another instance holds it. Throws when the claim cannot be made at all.
  virtual bool claimSingleInstance() = 0;
};

}  // namespace drennik
