#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace drennik {

// The program's log file. Each item of a write becomes one line
// "yyyy-mm-dd hh:nn:ss  item", written and flushed before write returns.
// When the file has grown past the size limit it is rotated before the next
// write: drennik.log becomes drennik.log.1, .1 becomes .2, up to kGenerations.
class LogFile {
 public:
  static constexpr int kGenerations = 3;

  explicit LogFile(const Clock& clock) : clock_(clock) {}

  void setFolder(const std::string& folder) { folder_ = folder; }
  void setFileName(const std::string& name) { fileName_ = name; }
  // Size limit in KiB; 0 or less means no limit.
  void setSizeLimitKiB(std::int32_t kib) { sizeLimitKiB_ = kib; }

  // The full path of the log file: folder, separator, file name.
  std::string path() const;

  // Appends one line per item. Throws std::runtime_error naming the path and
  // the cause when the file cannot be opened or written.
  void write(const std::vector<std::string>& items);

 private:
  void rotateIfFull();

  const Clock& clock_;
  std::string folder_;
  std::string fileName_;
  std::int32_t sizeLimitKiB_ = 0;
};

}  // namespace drennik
