/*
 * Finds where a program folder keeps its lock and socket, and which user its service gets, from
 * one link in that folder; it only looks and creates nothing.
 */
#include "platform/posix/runtime_folder.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace drennik::posix {

namespace {

std::string runtimeLinkOf(const std::string& programFolder) {
  return programFolder + "/" + kRuntimeLinkName;
}

}  // namespace

std::string runtimeFolderOf(const std::string& programFolder, const std::string& runtimeDirectory) {
  // Without a colon, find gives npos and the whole text is kept; /run/a:/run/b gives /run/a.
  if (!runtimeDirectory.empty()) return runtimeDirectory.substr(0, runtimeDirectory.find(':'));
  const std::string link = runtimeLinkOf(programFolder);
  std::string target(PATH_MAX, '\0');
  // readlink fails on a real folder of that name, so only a link redirects, and its target need
  // not exist.
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0) return programFolder;
  target.resize(static_cast<std::size_t>(length));
  return target.front() == '/' ? target : programFolder + "/" + target;
}

bool hasPackagedLayout(const std::string& programFolder) {
  struct stat info {};
  return ::lstat(runtimeLinkOf(programFolder).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string serviceUserFor(const std::string& programFolder) {
  if (!hasPackagedLayout(programFolder)) return "";
  if (::getpwnam(kServiceUser) == nullptr || ::getgrnam(kServiceUser) == nullptr) return "";
  return kServiceUser;
}

}  // namespace drennik::posix
