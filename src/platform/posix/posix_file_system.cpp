#include "platform/posix/posix_file_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace drennik::posix {

bool PosixFileSystem::folderExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void PosixFileSystem::createFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot create folder " + path + ": " + std::strerror(errno));
  }
}
std::vector<std::string> PosixFileSystem::listFiles(const std::string&) { return {}; }
std::uint64_t PosixFileSystem::fileSize(const std::string&) { return 0; }
void PosixFileSystem::renameNoReplace(const std::string&, const std::string&) {}
void PosixFileSystem::deleteFile(const std::string&) {}
std::unique_ptr<OutputFile> PosixFileSystem::openForAppend(const std::string&) {
  throw std::runtime_error("not built yet");
}

}  // namespace drennik::posix
