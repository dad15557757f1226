/*
 * Builds the names of working and final files from a link index, a local time and an extension,
 * and reads the index back out of a working name. The name is the only record used: no state is
 * kept and no file is touched. The extension check builds its trial names with the same functions
 * that make the real ones, so both follow one rule.
 */
#include "tickets/file_names.h"

#include <stdexcept>
#include <string_view>

#include "service/ascii_text.h"

namespace drennik {

namespace {

// Decimal digits of `value`, zero-padded on the left to `width`.
void appendDigits(std::string& text, int value, std::size_t width) {
  // Pads but never cuts: month 3 becomes "03", while a value wider than `width` goes in whole.
  std::string digits = std::to_string(value);
  if (digits.size() < width) text.append(width - digits.size(), '0');
  text += digits;
}

// "vrk" in any letter case.
bool isWorkingExtension(std::string_view extension) {
  return equalsIgnoringCase(extension, kWorkingExtension);
}

}  // namespace

std::string timeStamp(const LocalDateTime& when) {
  std::string stamp;
  stamp.reserve(14);
  appendDigits(stamp, when.year, 4);
  appendDigits(stamp, when.month, 2);
  appendDigits(stamp, when.day, 2);
  appendDigits(stamp, when.hour, 2);
  appendDigits(stamp, when.minute, 2);
  appendDigits(stamp, when.second, 2);
  return stamp;
}

std::string workingFileName(std::int16_t index, const LocalDateTime& when) {
  return std::to_string(index) + "_" + timeStamp(when) + "." + kWorkingExtension;
}

std::string finalFileName(const std::string& workingName, const std::string& extension) {
  // Without a dot, `rfind` gives npos and `substr` keeps the whole name.
  const auto dot = workingName.rfind('.');
  return workingName.substr(0, dot) + extension;
}

bool isWorkingFile(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return isWorkingExtension(std::string_view(name).substr(dot + 1));
}

std::int32_t linkOfWorkingFile(const std::string& name) {
  if (!isWorkingFile(name)) return 0;
  std::int32_t index = 0;
  std::size_t at = 0;
  // The bound on `index` ends the loop before it can overflow: at most 32767 * 10 + 9 = 327679 is
  // ever stored. The time stamp is not checked, and link 0 reads the same as no link.
  for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && index <= 32767; ++at) {
    index = index * 10 + (name[at] - '0');
  }
  if (at == 0 || at >= name.size() || name[at] != '_' || index > 32767) return 0;
  return index;
}

bool keepsWorkingExtension(const std::string& extension) { return isWorkingFile("x" + extension); }

std::size_t longestFinalName(const std::string& extension) {
  return finalFileName(workingFileName(32767, LocalDateTime{}), extension).size();
}

void refuseExtension(const std::string& extension) {
  if (keepsWorkingExtension(extension)) {
    throw std::invalid_argument("Invalid extension: " + extension +
                                " (finished files would keep the working extension " +
                                kWorkingExtension + " and never be handed over)");
  }
  // The stem takes 5 + 1 + 14 = 20 bytes, so an extension of 235 bytes just fits and one of 236 is
  // refused.
  const std::size_t longest = longestFinalName(extension);
  if (longest > kLongestFileName) {
    throw std::invalid_argument("Invalid extension: its " + std::to_string(extension.size()) +
                                " bytes make final names of up to " + std::to_string(longest) +
                                " bytes, past the " + std::to_string(kLongestFileName) +
                                " a file name may have: no file could be finalised");
  }
}

}  // namespace drennik
