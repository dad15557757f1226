/*
 * Makes a folder with a random number in its name for the lifetime of one object, and reads and
 * writes files in it as raw bytes.
 */
#include "support/temp_folder.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace drennik::support {

TempFolder::TempFolder() {
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("drennik-test-" + std::to_string(random()));
    // False means that the folder already exists, so a taken number leads to another draw; other
    // failures throw.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Without the owner's rights on the folder its entries could not be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempFolder::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace drennik::support
