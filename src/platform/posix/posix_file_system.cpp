#include "platform/posix/posix_file_system.h"

#include <stdexcept>

namespace drennik::posix {

bool PosixFileSystem::folderExists(const std::string&) { return false; }
void PosixFileSystem::createFolder(const std::string&) {}
std::vector<std::string> PosixFileSystem::listFiles(const std::string&) { return {}; }
std::uint64_t PosixFileSystem::fileSize(const std::string&) { return 0; }
void PosixFileSystem::renameNoReplace(const std::string&, const std::string&) {}
void PosixFileSystem::deleteFile(const std::string&) {}
std::unique_ptr<OutputFile> PosixFileSystem::openForAppend(const std::string&) {
  throw std::runtime_error("not built yet");
}

}  // namespace drennik::posix
