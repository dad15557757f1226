#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace drennik {

struct IniKey {
  std::string name;
  std::string value;
  int line = 0;  // where the file holds it, counted from 1
};

// A section header, or a line that the reader ignores, with its line.
struct IniLine {
  std::string text;  // the section's name as written, or the whole line
  int line = 0;
};

// Reads an INI file of [sections] with key=value lines.
// Dialect: section and key names compare without regard to letter case;
// blanks around names and values are trimmed; lines whose first non-blank
// character is ; or # are comments; values are otherwise kept verbatim
// (double quotes are never stripped); a line without "=" is ignored; keys
// are listed in file order, repeats included, and value returns the first
// occurrence; a section given twice is one section; a missing section has no
// keys; a key present with an empty value gives the empty text. Lines end in
// LF, CR LF or CR alone; a UTF-8 byte-order mark at the start of the file is
// skipped. A file that begins with a UTF-16 byte-order mark (LE or BE) is
// read as UTF-16 and converted to UTF-8, the 8-bit text of the program on
// both systems.
// A line whose first non-blank character is "[" is a section header: the
// name runs to the first "]" (or the end of the line), anything after it is
// ignored. Keys before the first header belong to the section named "".
// Blanks are spaces and tabs.
// UTF-16 code units (two bytes each, in the order given) as UTF-8. An
// unpaired surrogate or a last odd byte becomes U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

class IniFile {
 public:
  explicit IniFile(FileSystem& files) : files_(files) {}

  void setPath(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }

  // 1 when the file was read; 0 when it was not: it names nothing, or it
  // exists and cannot be read (no access, a folder). loadFailure() then
  // says which.
  std::int32_t load();
  // Why the last load() gave 0, as the start reports it: "INI file not
  // found: PATH" or "INI file cannot be read: PATH: REASON". Empty after a
  // load that read the file.
  const std::string& loadFailure() const { return loadFailure_; }

  std::vector<IniKey> keys(std::string_view section) const;
  std::string value(std::string_view section, std::string_view key,
                    std::string_view defaultText) const;

  // The sections in file order, each once, at its first header; the
  // section "" when keys come before the first header (at the first key).
  const std::vector<IniLine>& sections() const { return headers_; }
  // The lines that are neither blank, a comment, a header nor a key=value
  // line, in file order.
  const std::vector<IniLine>& ignoredLines() const { return ignored_; }

 private:
  struct Section {
    std::vector<IniKey> keys;
    // Lower-cased key name -> position of its first occurrence in keys.
    std::unordered_map<std::string, std::size_t> first;
  };
  const Section* find(std::string_view section) const;
  void parse(std::string_view content);

  FileSystem& files_;
  std::string path_;
  std::string loadFailure_;
  // By lower-cased section name; hashed so that loading stays linear.
  std::unordered_map<std::string, Section> sections_;
  std::vector<IniLine> headers_;
  std::vector<IniLine> ignored_;
};

}  // namespace drennik
