#include "platform/posix/systemd_unit.h"

#include <cstddef>

namespace drennik::posix {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::optional<std::string> quoteExecPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || !isValidUtf8(path)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : path) {
    if (isControl(c) || c == '"' || c == '\'' || c == '\\') return std::nullopt;
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string escapeUnitText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (isControl(c)) {
      escaped += ' ';
      continue;
    }
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

std::optional<std::string> serviceUnitText(const std::string& description,
                                           const std::string& executablePath) {
  const auto execStart = quoteExecPath(executablePath);
  if (!execStart) return std::nullopt;
  // The start limit keeps a service that cannot start (a missing INI file)
  // from being restarted for ever. The open-file limit holds a socket and a
  // file for each of 32,767 links, and a margin.
  return "[Unit]\n"
         "Description=" +
         escapeUnitText(description) +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "StartLimitIntervalSec=300\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         *execStart +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "LimitNOFILE=65600\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace drennik::posix
