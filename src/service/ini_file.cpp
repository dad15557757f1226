/*
 * Loads an INI file into memory and answers lookups from that copy. A load first drops the earlier
 * result, then reads the file, turns UTF-16 into UTF-8 if a byte-order mark calls for it, and
 * hands the text to parse. That fills the section map, the header list and the list of ignored
 * lines in one pass. Lookups go through find, which lower-cases the section name just as parse did
 * when storing it.
 */
#include "service/ini_file.h"

#include <exception>
#include <unordered_set>

#include "service/ascii_text.h"

namespace drennik {

namespace {

// Writes one to four bytes, depending on the size of the code point. The lead byte tells the
// length and the others carry six bits each: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto unitAt = [&](std::size_t at) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return bigEndian ? (first << 8 | second) : (second << 8 | first);
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  std::size_t at = 0;
  // Stops before a last odd byte, so unitAt has two bytes to read at each step.
  for (; at + 1 < bytes.size(); at += 2) {
    const char32_t unit = unitAt(at);
    // A high surrogate counts only with a whole low one after it. If the next unit is something
    // else, just the high one is replaced and the next is read again on its own.
    if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < bytes.size()) {
      const char32_t low = unitAt(at + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Ten bits come from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    appendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit);
  }
  if (at < bytes.size()) appendUtf8(out, kReplacement);  // half a code unit
  return out;
}

std::int32_t IniFile::load() {
  // Cleared before reading, so a failed load leaves no sections, headers or ignored lines of the
  // previous one behind.
  sections_.clear();
  headers_.clear();
  ignored_.clear();
  loadFailure_.clear();
  std::string content;
  try {
    // An empty path takes the same way out as a file that is not there.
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
  // Notepad's "Unicode" files: UTF-16 with its byte-order mark.
  const std::string_view head(content.data(), content.size() < 2 ? content.size() : 2);
  if (head == "\xFF\xFE" || head == "\xFE\xFF") {
    // The converted text is a new string, complete before content is overwritten, so the view into
    // the old content stays valid while it is read.
    content = utf16ToUtf8(std::string_view(content).substr(2), head == "\xFE\xFF");
  }
  parse(content);
  return 1;
}

void IniFile::parse(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::string currentName;
  // The section "" exists in the map from the start, but enters headers_ only when a key turns up
  // in it or a header names it. The pointer survives later insertions, since an unordered_map does
  // not move its elements when it grows.
  Section* current = &sections_[currentName];
  std::unordered_set<std::string> listed;  // lower-cased names already in headers_
  int number = 0;
  while (!content.empty()) {
    ++number;
    const std::size_t end = content.find_first_of("\r\n");
    std::string_view line = content.substr(0, end);
    if (end == std::string_view::npos) {
      content = {};
    } else {
      // CR LF is one line end; taken as two it would add an empty line and shift the numbers
      // reported after it.
      const bool crLf =
          content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
      content.remove_prefix(end + (crLf ? 2 : 1));
    }

    line = trimmed(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Without a "]" the count is still huge after subtracting 1, so substr takes the rest of the
      // line.
      const std::string_view name = trimmed(line.substr(1, line.find(']') - 1));
      currentName = lowerAscii(name);
      current = &sections_[currentName];
      // A repeated header switches back to the section it already has, so its keys are appended
      // there; the spelling and line number listed are those of the first.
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
    // Split at the first "=" only: "a=b=c" gives the key "a" with the value "b=c".
    IniKey key{std::string(trimmed(line.substr(0, equals))),
               std::string(trimmed(line.substr(equals + 1))), number};
    // Must come before the push_back, as the size is then the index the key is about to get.
    // try_emplace leaves an existing entry alone, which is what makes the first occurrence win.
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
    // The default is for a missing section or key; a key that is present with nothing after its
    // "=" returns the empty text instead.
    const auto at = found->first.find(lowerAscii(key));
    if (at != found->first.end()) return found->keys[at->second].value;
  }
  return std::string(defaultText);
}

}  // namespace drennik
