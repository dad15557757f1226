#include "tickets/file_names.h"

#include <stdexcept>
#include <string_view>

#include "service/ascii_text.h"

namespace drennik {

namespace {

// Decimal digits of `value`, zero-padded on the left to `width`.
void appendDigits(std::string& text, int value, std::size_t width) {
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
  for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && index <= 32767; ++at) {
    index = index * 10 + (name[at] - '0');
  }
  if (at == 0 || at >= name.size() || name[at] != '_' || index > 32767) return 0;
  return index;
}

void refuseWorkingExtension(const std::string& extension) {
  if (!keepsWorkingExtension(extension)) return;
  throw std::invalid_argument("Invalid extension: " + extension +
                              " (finished files would keep the working extension " +
                              kWorkingExtension + " and never be handed over)");
}

bool keepsWorkingExtension(const std::string& extension) {
  const std::string_view text = extension;
  return isWorkingExtension(text.starts_with('.') ? text.substr(1) : text) ||
         isWorkingFile("x" + extension);
}

}  // namespace drennik
