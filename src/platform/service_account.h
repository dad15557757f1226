#pragma once

#include <cstdint>
#include <string>

namespace drennik {

// What the service will be allowed to do once started, for --check: the
// user it runs as, and that user's access to the paths the start needs,
// judged from the paths' owners and modes as the kernel judges them for
// that user's ids. Where the installed service has no capability (the unit
// grants none), being root overrides nothing.
class ServiceAccount {
 public:
  virtual ~ServiceAccount() = default;

  // Who the service runs as, for a person: "the service's user drennik" (the
  // User= of the unit installed from this program folder), or the user who
  // runs this check when no such unit is installed.
  virtual std::string who() = 0;
  // "" when that user may read the file at `path`; else why not ("Permission
  // denied", "No such file or directory").
  virtual std::string cannotRead(const std::string& path) = 0;
  // "" when that user may append to the file at `path`: the file writable
  // when it exists, else its folder writable (it is created there).
  virtual std::string cannotWrite(const std::string& path) = 0;
  // "" when that user may create files in `folder`: the folder writable when
  // it exists, else its parent (it is created there).
  virtual std::string cannotWriteIn(const std::string& folder) = 0;
  // The open-file limit the service will have.
  virtual std::uint64_t openFileLimit() = 0;
};

}  // namespace drennik
