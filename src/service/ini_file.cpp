#include "service/ini_file.h"

#include <exception>
#include <unordered_set>

#include "service/ascii_text.h"

namespace drennik {

std::int32_t IniFile::load() {
  sections_.clear();
  headers_.clear();
  ignored_.clear();
  loadFailure_.clear();
  std::string content;
  try {
    if (path_.empty()) throw NotFoundError("no INI file named", "");
    content = files_.readFile(path_);
  } catch (const NotFoundError&) {
    loadFailure_ = "INI file not found: " + path_;
    return 0;
  } catch (const FileError& failure) {
    loadFailure_ = "INI file cannot be read: " + path_ + ": " + failure.cause();
    return 0;
  } catch (const std::exception& failure) {
    loadFailure_ = "INI file cannot be read: " + path_ + ": " + failure.what();
    return 0;
  }
  parse(content);
  return 1;
}

void IniFile::parse(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::string currentName;
  Section* current = &sections_[currentName];
  std::unordered_set<std::string> listed;  // lower-cased names already in headers_
  int number = 0;
  while (!content.empty()) {
    ++number;
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trimmed(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::string_view name = trimmed(line.substr(1, line.find(']') - 1));
      currentName = lowerAscii(name);
      current = &sections_[currentName];
      if (listed.insert(currentName).second) headers_.push_back({std::string(name), number});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      ignored_.push_back({std::string(line), number});
      continue;
    }
    // Keys before the first header: their section shows where they begin.
    if (currentName.empty() && listed.insert(currentName).second) headers_.push_back({"", number});
    IniKey key{std::string(trimmed(line.substr(0, equals))),
               std::string(trimmed(line.substr(equals + 1))), number};
    current->first.try_emplace(lowerAscii(key.name), current->keys.size());
    current->keys.push_back(std::move(key));
  }
}

const IniFile::Section* IniFile::find(std::string_view section) const {
  const auto found = sections_.find(lowerAscii(section));
  return found == sections_.end() ? nullptr : &found->second;
}

std::vector<IniKey> IniFile::keys(std::string_view section) const {
  const Section* found = find(section);
  return found ? found->keys : std::vector<IniKey>();
}

std::string IniFile::value(std::string_view section, std::string_view key,
                           std::string_view defaultText) const {
  const Section* found = find(section);
  if (found) {
    const auto at = found->first.find(lowerAscii(key));
    if (at != found->first.end()) return found->keys[at->second].value;
  }
  return std::string(defaultText);
}

}  // namespace drennik
