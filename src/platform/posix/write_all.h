#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace drennik::posix {

// Writes all `size` bytes through `write` (called as write(data, size), with
// the contract of write(2)), retrying after signals and short writes. 0 on
// success, otherwise the errno of the failing write.
template <typename WriteCall>
int writeAllWith(WriteCall&& write, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

inline int writeAll(int fd, const char* data, std::size_t size) {
  return writeAllWith(
      [fd](const char* bytes, std::size_t count) { return ::write(fd, bytes, count); }, data, size);
}

}  // namespace drennik::posix
