#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace drennik::posix {

// Writes all `size` bytes, retrying after signals and short writes. 0 on
// success, otherwise the errno of the failing write.
inline int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace drennik::posix
