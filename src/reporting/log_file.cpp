#include "reporting/log_file.h"

#include <cstdio>
#include <exception>
#include <limits>

namespace drennik {

namespace {

std::string timeStamp(const LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

}  // namespace

std::string LogFile::path() const {
  if (folder_.empty()) return fileName_;
  return folder_ + separator_ + fileName_;
}

void LogFile::open() {
  file_ = files_.openSharedForAppend(path());
  size_ = files_.fileSize(path());
  rotateAt_ = sizeLimitKiB_ > 0 ? static_cast<std::uint64_t>(sizeLimitKiB_) * 1024U
                                : std::numeric_limits<std::uint64_t>::max();
}

// Oldest first, so each rename frees the name the next one needs. Closing
// the file needs no sync: the log is no ticket file. When drennik.log is a
// symbolic link, the file it leads to is rotated beside itself and the link
// stays, so that it leads to the new file.
void LogFile::rotate() {
  file_.reset();
  std::string current = path();
  try {
    current = files_.resolveLinks(current);
  } catch (const std::exception&) {
    // A loop of links: the name itself is rotated, as a file would be.
  }
  for (int generation = kGenerations - 1; generation >= 1; --generation) {
    try {
      files_.renameReplacing(current + "." + std::to_string(generation),
                             current + "." + std::to_string(generation + 1));
    } catch (const std::exception&) {
      // A generation that is not there yet.
    }
  }
  try {
    files_.renameReplacing(current, current + ".1");
  } catch (const std::exception&) {
    // The entries go on into the full file rather than being lost; the next
    // try comes once it has grown by the limit again.
    open();
    rotateAt_ = size_ + rotateAt_;
    return;
  }
  open();
}

void LogFile::write(const std::vector<std::string>& items) {
  const std::string stamp = timeStamp(clock_.localNow());
  std::string lines;
  for (const auto& item : items) {
    lines += stamp;
    lines += "  ";
    lines += item;
    lines += lineEnd_;
  }

  if (file_ && !file_->standsUnderItsName()) file_.reset();
  if (!file_) open();
  // Rotated before the write that would carry it past the limit, so a full
  // generation ends within one entry of the limit and never above it (an
  // entry larger than the limit gets a file of its own).
  if (size_ > 0 && size_ + lines.size() > rotateAt_) rotate();
  file_->write(lines);
  size_ += lines.size();
}

}  // namespace drennik
