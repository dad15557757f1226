/*
 * Lets a test receive what the code under test sends to a unix datagram socket and take a journal
 * entry apart. The receiver owns its descriptor, and its socket file if it has one, from
 * construction to destruction. A datagram from receive() can go to parseJournalEntry for the
 * fields in order, or to journalFields for lookup by name.
 */
#pragma once

// Helpers of the POSIX platform tests: a unix datagram socket standing in
// for journald or systemd's notify socket, and a reader of journald's native
// protocol.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_event_thread.h"

namespace drennik::testing {

// A bound unix datagram socket: a file path, or an abstract name that
// begins with '@'.
class DatagramReceiver {
 public:
  explicit DatagramReceiver(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, which leaves room for the terminating zero.
    if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
    std::memcpy(address.sun_path, path_.data(), path_.size());
    // For an abstract name the length is part of the name, so it covers only the bytes in use; the
    // whole struct would add trailing zeros to the name.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    if (path_.front() == '@') {
      // The kernel marks an abstract name by a leading zero byte. It takes the place of '@', so
      // the length stays the same.
      address.sun_path[0] = '\0';
    } else {
      // A file path is passed with its terminating zero, which the zeroed address already holds.
      ++length;
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind failed: " + std::string(std::strerror(errno)));
    }
  }
  ~DatagramReceiver() {
    ::close(fd_);
    // Closing a socket does not remove its file, while an abstract name goes away with the socket.
    if (path_.front() != '@') ::unlink(path_.c_str());
  }
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, waiting at most `timeoutMs`; none when nothing came.
  std::optional<std::string> receive(int timeoutMs = 2000) {
    pollfd ready{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as nothing received.
    if (::poll(&ready, 1, timeoutMs) != 1) return std::nullopt;
    std::string buffer(65536, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    // An empty datagram has n == 0 and gives an empty string, which differs from nullopt.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Every datagram that is already waiting.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (auto next = receive(0)) all.push_back(*next);
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The fields of one native-protocol entry, in order; throws when malformed.
inline std::vector<std::pair<std::string, std::string>> parseJournalEntry(
    const std::string& entry) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at < entry.size()) {
    // Whichever comes first decides the form: '=' starts a value that ends at the line feed, a
    // line feed starts a binary length.
    const auto end = entry.find_first_of("=\n", at);
    if (end == std::string::npos) throw std::runtime_error("unterminated field name");
    std::string name = entry.substr(at, end - at);
    if (entry[end] == '=') {
      const auto newline = entry.find('\n', end);
      if (newline == std::string::npos) throw std::runtime_error("unterminated value");
      fields.emplace_back(name, entry.substr(end + 1, newline - end - 1));
      at = newline + 1;
    } else {
      // Nine bytes are the line feed at `end` and the eight length bytes after it.
      if (end + 9 > entry.size()) throw std::runtime_error("short length");
      std::uint64_t length = 0;
      // The length is little endian, so the highest byte is taken first: bytes 03 01 and six zeros
      // give 0x0103, or 259.
      for (int byte = 7; byte >= 0; --byte) {
        length = (length << 8) |
                 static_cast<unsigned char>(entry[end + 1 + static_cast<std::size_t>(byte)]);
      }
      const std::size_t start = end + 9;
      if (start + length + 1 > entry.size() || entry[start + length] != '\n') {
        throw std::runtime_error("bad binary field");
      }
      fields.emplace_back(name, entry.substr(start, length));
      at = start + length + 1;
    }
  }
  return fields;
}

// When a name occurs more than once, the last value wins.
inline std::map<std::string, std::string> journalFields(const std::string& entry) {
  std::map<std::string, std::string> map;
  for (auto& [name, value] : parseJournalEntry(entry)) map[name] = value;
  return map;
}

}  // namespace drennik::testing
