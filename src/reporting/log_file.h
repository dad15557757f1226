#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace drennik {

// The program's log file. Each item of a write becomes one line
// "yyyy-mm-dd hh:nn:ss  item" ended by the platform's line end, handed to
// the OS before write returns; another instance may append meanwhile. The
// file stays open between writes; when its name no longer leads to it (a
// log rotation tool moved it, someone removed it) the next write opens the
// name anew. When the next write would carry the file past the size limit,
// the file is rotated first: drennik.log becomes drennik.log.1, .1 becomes
// .2, up to kGenerations. A drennik.log that is a symbolic link stays one:
// the file it leads to is rotated instead.
class LogFile {
 public:
  static constexpr int kGenerations = 3;

  LogFile(const Clock& clock, FileSystem& files, char separator, std::string lineEnd = "\n")
      : clock_(clock), files_(files), separator_(separator), lineEnd_(std::move(lineEnd)) {}

  void setFolder(const std::string& folder) { folder_ = folder; }
  void setFileName(const std::string& name) { fileName_ = name; }
  // Size limit in KiB; 0 or less means no limit.
  void setSizeLimitKiB(std::int32_t kib) { sizeLimitKiB_ = kib; }

  // The full path of the log file: folder, separator, file name.
  std::string path() const;

  // Appends one line per item. Throws std::runtime_error naming the path and
  // the cause when the file cannot be opened or written.
  void write(const std::vector<std::string>& items);

  // Lets go of the open file; the next write opens the name anew.
  void reopen() { file_.reset(); }

 private:
  void open();
  void rotate();

  const Clock& clock_;
  FileSystem& files_;
  const char separator_;
  const std::string lineEnd_;
  std::string folder_;
  std::string fileName_;
  std::int32_t sizeLimitKiB_ = 0;
  std::unique_ptr<OutputFile> file_;
  std::uint64_t size_ = 0;      // of the open file
  std::uint64_t rotateAt_ = 0;  // size that no write may carry the file past
};

}  // namespace drennik
