/*
 * Judges whether the identity that the service will run with could read, write or create a path,
 * without trying the access as that identity. identity() settles once whose ids, groups, writable
 * folders and limits count, from a unit's text or from this process. The access questions then go
 * through denial(), which walks the resolved path and applies the mode bits folder by folder.
 * cannotWrite() and cannotWriteIn() first choose which path to judge, since a missing one is
 * judged by its parent. An empty answer means that no obstacle was found; other text is the
 * reason, for a person to read.
 */
#include "platform/posix/posix_service_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/posix/runtime_folder.h"
#include "platform/posix/systemd_unit.h"

namespace drennik::posix {

namespace {

// The words of a unit setting's value, with double quotes and doubled '%'
// undone.
std::vector<std::string> unitWords(const std::string& value) {
  // A space ends a word only outside quotes, so "/srv/my data" /opt/50%% gives the two words
  // /srv/my data and /opt/50%. inWord is kept apart from the word's length so that runs of spaces
  // add nothing, while a quoted empty text still counts as a word.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Falls back to the number when the uid has no passwd entry.
std::string userName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

bool isBelow(const std::string& path, const std::string& folder) {
  // The slash added to the folder makes the match end at a whole name: /var/library is not below
  // /var/lib. The root is taken first, because "//" would not match the paths below it.
  if (folder == "/") return true;
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `path` with the symbolic links of its last part followed.
std::string followed(std::string path) {
  // A relative target counts from the link's own folder: /a/b leading to c gives /a/c. A target
  // that does not exist is still returned, where realpath would fail, and the count of 40 ends a
  // loop of links.
  for (int links = 0; links < 40; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0) return path;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      path = target;
    } else {
      path = parentOf(path) + "/";
      path += target;
    }
  }
  return path;
}

bool permits(const Identity& identity, const struct stat& info, int want) {
  // The first class that fits decides alone, as in the kernel: an owner is refused by mode 0077
  // although others may pass. The whole of want must be present, so W_OK | X_OK (3) against r-x
  // (5) leaves 1 and is refused.
  unsigned bits = info.st_mode & 07;
  if (info.st_uid == identity.uid) {
    bits = (info.st_mode >> 6) & 07;
  } else if (std::find(identity.groups.begin(), identity.groups.end(), info.st_gid) !=
             identity.groups.end()) {
    bits = (info.st_mode >> 3) & 07;
  }
  return (bits & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
}

}  // namespace

std::optional<Identity> unitIdentity(const std::string& unitText,
                                     const std::string& executablePath) {
  // Lines are read as plain key=value pairs, whatever their section. User, Group and LimitNOFILE
  // keep the last value seen, while the writable folders add up. The verdict on ExecStart waits
  // for the end of the text, because the other settings may stand before or after it.
  std::istringstream unit(unitText);
  const auto execStart = quoteExecPath(executablePath);
  bool ours = false;
  std::string user = "root";
  std::string group;
  std::vector<std::string> writable;
  std::uint64_t limit = 1024;  // systemd's default soft limit
  std::string line;
  while (std::getline(unit, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    // A path that has no quoted form leaves execStart empty and so matches no unit.
    if (key == "ExecStart") ours = execStart && value == *execStart;
    if (key == "User") user = value;
    if (key == "Group") group = value;
    if (key == "LimitNOFILE") limit = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "ReadWritePaths") {
      for (const std::string& path : unitWords(value)) writable.push_back(path);
    }
    // These settings hold names below a fixed root: StateDirectory=drennik adds /var/lib/drennik.
    const char* made[][2] = {{"StateDirectory", "/var/lib/"},
                             {"LogsDirectory", "/var/log/"},
                             {"RuntimeDirectory", "/run/"}};
    for (const auto& [name, root] : made) {
      if (key != name) continue;
      for (const std::string& folder : unitWords(value)) writable.push_back(root + folder);
    }
  }
  if (!ours) return std::nullopt;

  // overrides stays false even for root, so the mode bits bind the service's user whoever it is.
  // who, writable and openFileLimit are filled before the lookups, so they hold even when the
  // identity is returned early with missing set.
  Identity identity;
  identity.who = "the service's user " + user;
  identity.writable = writable;
  identity.openFileLimit = limit;
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    identity.missing = "the user " + user + " does not exist";
    return identity;
  }
  identity.uid = entry->pw_uid;
  gid_t primary = entry->pw_gid;
  // Group= takes the place of the primary group in the user's passwd entry; getgrouplist below
  // adds the supplementary groups to it.
  if (!group.empty()) {
    const struct group* named = ::getgrnam(group.c_str());
    if (named == nullptr) {
      identity.missing = "the group " + group + " does not exist";
      return identity;
    }
    primary = named->gr_gid;
  }
  // When 64 places are too few, getgrouplist returns -1 and puts the needed number in count, so
  // the second call has room: a user in 70 groups gets a vector of 70.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(entry->pw_name, primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(entry->pw_name, primary, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  identity.groups = groups;
  identity.groups.insert(identity.groups.begin(), primary);
  return identity;
}

Identity processIdentity() {
  Identity identity;
  identity.uid = ::geteuid();
  identity.who =
      "the user " + userName(identity.uid) + " (no service is installed from this program folder)";
  // writable stays empty for root and for other users alike, which denial() takes as no limit on
  // folders.
  identity.overrides = identity.uid == 0;
  // POSIX leaves open whether getgroups lists the effective group, so it is added by itself; a
  // duplicate does not change the search in permits().
  identity.groups.push_back(::getegid());
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    groups.resize(static_cast<std::size_t>(std::max(got, 0)));
    identity.groups.insert(identity.groups.end(), groups.begin(), groups.end());
  }
  rlimit limit{};
  // An infinite hard limit and one that cannot be read are both given as UINT64_MAX.
  identity.openFileLimit = UINT64_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    identity.openFileLimit = limit.rlim_max;
  }
  return identity;
}

PosixServiceAccount::PosixServiceAccount(std::string unitPath, std::string executablePath)
    : unitPath_(std::move(unitPath)), executablePath_(std::move(executablePath)) {}

PosixServiceAccount::PosixServiceAccount(Identity identity) : identity_(std::move(identity)) {}

// The unit installed from this program folder; else the unit that --install
// would write, when that names a user of its own (the packaged layout); else
// this process.
const Identity& PosixServiceAccount::identity() {
  // The answer is kept for the life of the object, so a unit installed after the first question is
  // not seen.
  if (!identity_) {
    std::ifstream unit(unitPath_);
    std::ostringstream text;
    text << unit.rdbuf();
    // A missing file leaves the stream failed and is skipped; a unit that starts another program
    // gives no value, and the search goes on below.
    if (unit) identity_ = unitIdentity(text.str(), executablePath_);
    const std::string user = serviceUserFor(programFolderOf(executablePath_));
    if (!identity_ && !user.empty()) {
      if (const auto planned = serviceUnitText("", executablePath_, user)) {
        identity_ = unitIdentity(*planned, executablePath_);
      }
    }
    if (!identity_) identity_ = processIdentity();
  }
  return *identity_;
}

std::string PosixServiceAccount::who() { return identity().who; }

std::uint64_t PosixServiceAccount::openFileLimit() { return identity().openFileLimit; }

// Works on the resolved path, since the folders behind a link are the ones to pass: for /var/log/x
// it asks X_OK of /, /var and /var/log, then want of x itself.
std::string PosixServiceAccount::denial(const std::string& path, int want) {
  const Identity& id = identity();
  if (!id.missing.empty()) return id.missing;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::strerror(errno);
  const std::string real = resolved;
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  // This stands after realpath, so that even root is told of a path that does not exist.
  if (id.overrides) return "";
  // Every folder on the way must let it pass.
  for (std::size_t slash = 0; slash != std::string::npos && slash < real.size();
       slash = real.find('/', slash + 1)) {
    const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::strerror(errno);
    if (!permits(id, info, X_OK))
      return std::string(std::strerror(EACCES)) + " (at " + folder + ")";
  }
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return std::strerror(errno);
  if (!permits(id, info, want)) return std::strerror(EACCES);
  // A path must satisfy both the modes and the folder limit. The limit bears on writing alone, and
  // an empty list sets none.
  if ((want & W_OK) != 0 && !id.writable.empty() &&
      std::none_of(id.writable.begin(), id.writable.end(),
                   [&](const std::string& folder) { return isBelow(real, folder); })) {
    return real +
           " is read-only to the service (ProtectSystem=strict; not below its "
           "ReadWritePaths=)";
  }
  return "";
}

std::string PosixServiceAccount::cannotRead(const std::string& path) { return denial(path, R_OK); }

std::string PosixServiceAccount::cannotWrite(const std::string& path) {
  // A link is followed even when it dangles, because creating a file through it makes the file at
  // the target; the target's folder then has to allow the new name.
  const std::string target = followed(path);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) return denial(target, W_OK);
  if (errno != ENOENT) return std::strerror(errno);
  return denial(parentOf(target), W_OK | X_OK);  // created there
}

// Adding an entry needs W_OK and X_OK on the folder together. A missing folder is judged by its
// parent, one level up only: when that is missing too, realpath fails in denial() and its error is
// the answer.
std::string PosixServiceAccount::cannotWriteIn(const std::string& folder) {
  const std::string target = followed(folder);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
    return denial(target, W_OK | X_OK);
  }
  if (errno != ENOENT) return std::strerror(errno);
  // The start makes a missing folder, but not at the end of a link.
  if (target != folder) return "the link leads to " + target + ", which does not exist";
  return denial(parentOf(target), W_OK | X_OK);
}

}  // namespace drennik::posix
