#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_account.h"

namespace drennik::posix {

// The ids and the limits that a process will run with, for judging its
// access by the owners and modes of paths.
struct Identity {
  std::string who;  // for a person: "the service's user drennik"
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the primary group and the supplementary ones
  // Root with its capabilities (a check run by root when no unit is
  // installed): every access is allowed.
  bool overrides = false;
  // When not empty, the only folders below which it may write (the unit's
  // ProtectSystem=strict with ReadWritePaths= and the folders systemd makes).
  std::vector<std::string> writable;
  // When not empty, why it can do nothing at all (its user does not exist).
  std::string missing;
  std::uint64_t openFileLimit = 0;
};

// The identity of the service as the unit text sets it up, when that unit
// starts `executablePath` (User=, Group= and the user's groups, no
// capability, ReadWritePaths= and the StateDirectory=, LogsDirectory= and
// RuntimeDirectory= folders, LimitNOFILE=); no value when it starts another
// program.
std::optional<Identity> unitIdentity(const std::string& unitText,
                                     const std::string& executablePath);

// The identity of this process, with its open-file limit raised to the hard
// limit as the start raises it.
Identity processIdentity();

// ServiceAccount by the owners and modes of the paths (ACLs and read-only
// mounts are not looked at): for the unit installed from this program
// folder when there is one, else for the unit --install would write there
// when it names a user of its own (the packaged layout), else for this
// process.
class PosixServiceAccount : public ServiceAccount {
 public:
  // The identity is found at the first question.
  PosixServiceAccount(std::string unitPath, std::string executablePath);
  explicit PosixServiceAccount(Identity identity);

  std::string who() override;
  std::string cannotRead(const std::string& path) override;
  std::string cannotWrite(const std::string& path) override;
  std::string cannotWriteIn(const std::string& folder) override;
  std::uint64_t openFileLimit() override;

 private:
  const Identity& identity();
  // Why `path` (which must exist) cannot be reached and used as `want`
  // (R_OK, W_OK, X_OK together), "" when it can.
  std::string denial(const std::string& path, int want);

  std::string unitPath_;
  std::string executablePath_;
  std::optional<Identity> identity_;
};

}  // namespace drennik::posix
