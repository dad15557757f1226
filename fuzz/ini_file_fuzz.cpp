// The INI reader on any file: it never fails, a section's keys do not depend
// on the letter case of its name, and value() gives the first occurrence of
// each listed key.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "platform/file_system.h"
#include "service/ascii_text.h"
#include "service/ini_file.h"

namespace {

using namespace drennik;

// A file system holding one file, whatever its path.
class OneFile : public FileSystem {
 public:
  explicit OneFile(ByteString content) : content_(std::move(content)) {}
  ByteString readFile(const std::string&) override { return content_; }
  // No return statement is needed after refuse() in the overrides that have a result, because it
  // is declared noreturn.
  ByteString readTail(const std::string&, std::size_t) override { refuse(); }
  bool folderExists(const std::string&) override { return false; }
  void createFolder(const std::string&) override { refuse(); }
  std::vector<std::string> listFiles(const std::string&) override { refuse(); }
  std::uint64_t fileSize(const std::string&) override { refuse(); }
  void renameNoReplace(const std::string&, const std::string&) override { refuse(); }
  void syncPath(const std::string&) override { refuse(); }
  void renameReplacing(const std::string&, const std::string&) override { refuse(); }
  void deleteFile(const std::string&) override { refuse(); }
  std::unique_ptr<OutputFile> openForAppend(const std::string&) override { refuse(); }
  void allocateFile(const std::string&, std::uint64_t) override { refuse(); }
  std::uint64_t freeSpace(const std::string&) override { refuse(); }

 private:
  // A call the reader is not expected to make throws here; unless the reader catches it, nothing
  // in the harness does, and the run ends as a finding.
  [[noreturn]] static void refuse() { throw std::runtime_error("not in this file system"); }
  ByteString content_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OneFile files(ByteString(reinterpret_cast<const char*>(data), size));
  IniFile ini(files);
  ini.setPath("drennik.ini");
  FUZZ_CHECK(ini.load() == 1);

  for (const char* section : {"TCP Service", "Commands", ""}) {
    const auto keys = ini.keys(section);
    const auto same = ini.keys(lowerAscii(section));
    // Sizes are compared first because the loop below reads both lists at the same position.
    FUZZ_CHECK(keys.size() == same.size());
    for (std::size_t at = 0; at < keys.size(); ++at) {
      FUZZ_CHECK(keys[at].name == same[at].name && keys[at].value == same[at].value);
      // The search needs no bound: keys[at] matches itself, so it stops there at the latest. With
      // keys A=1, b=2, a=3 and at 2, first becomes 0, and value() must give 1.
      std::size_t first = 0;
      while (lowerAscii(keys[first].name) != lowerAscii(keys[at].name)) ++first;
      // The default is split into two literals since d, e, f and a are hex digits and would
      // otherwise be read into the \x01 escape. A listed key reported as absent would give this
      // text instead of its value.
      FUZZ_CHECK(ini.value(section, keys[at].name,
                           "\x01"
                           "default") == keys[first].value);
      FUZZ_CHECK(ini.value(section, lowerAscii(keys[at].name),
                           "\x01"
                           "default") == keys[first].value);
    }
  }
  return 0;
}
