#include "reporting/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace drennik {

namespace {

std::string timeStamp(const LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string LogFile::path() const {
  if (folder_.empty()) return fileName_;
  return (std::filesystem::path(folder_) / fileName_).string();
}

void LogFile::rotateIfFull() {
  if (sizeLimitKiB_ <= 0) return;
  std::error_code error;
  const auto size = std::filesystem::file_size(path(), error);
  if (error || size <= static_cast<std::uintmax_t>(sizeLimitKiB_) * 1024U) return;
  // Oldest first, so each rename frees the name the next one needs.
  for (int generation = kGenerations - 1; generation >= 1; --generation) {
    std::filesystem::rename(path() + "." + std::to_string(generation),
                            path() + "." + std::to_string(generation + 1), error);
  }
  std::filesystem::rename(path(), path() + ".1", error);
  if (error) {
    throw std::runtime_error("cannot rotate " + path() + ": " + error.message());
  }
}

void LogFile::write(const std::vector<std::string>& items) {
  rotateIfFull();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path().c_str(), "ab"));
  if (!file) {
    throw std::runtime_error("cannot open " + path() + ": " + std::strerror(errno));
  }
  const std::string stamp = timeStamp(clock_.localNow());
  std::string lines;
  for (const auto& item : items) {
    lines += stamp;
    lines += "  ";
    lines += item;
    lines += '\n';
  }
  const bool written = std::fwrite(lines.data(), 1, lines.size(), file.get()) == lines.size();
  const bool flushed = std::fflush(file.get()) == 0;
  if (!written || !flushed) {
    throw std::runtime_error("cannot write " + path() + ": " + std::strerror(errno));
  }
}

}  // namespace drennik
