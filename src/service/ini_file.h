#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drennik {

struct IniKey {
  std::string name;
  std::string value;
};

// Reads an INI file of [sections] with key=value lines.
// Dialect: section and key names compare without regard to letter case;
// blanks around names and values are trimmed; lines whose first non-blank
// character is ; or # are comments; values are otherwise kept verbatim
// (double quotes are never stripped); a line without "=" is ignored; keys
// are listed in file order, repeats included, and value returns the first
// occurrence; a section given twice is one section; a missing section has no
// keys; a key present with an empty value gives the empty text.
class IniFile {
 public:
  void setPath(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }

  // 1 when the file was read; 0 when it cannot be read ("not found").
  std::int32_t load();

  std::vector<IniKey> keys(std::string_view section) const;
  std::string value(std::string_view section, std::string_view key,
                    std::string_view defaultText) const;

 private:
  struct Section {
    std::string name;  // lower-cased
    std::vector<IniKey> keys;
  };
  const Section* find(std::string_view section) const;

  std::string path_;
  std::vector<Section> sections_;
};

}  // namespace drennik
