#pragma once

#include <optional>
#include <string>

namespace drennik::posix {

// The executable path as the first word of ExecStart=, in double quotes,
// with '%' doubled so that no specifier is expanded. systemd expands no
// environment variables in the command path, so '$' stays as it is.
// No value (the path cannot be a systemd command) when the path is not
// absolute, is not valid UTF-8, or holds a character that systemd refuses in
// an executable name: control characters, DEL, quotes or a backslash.
std::optional<std::string> quoteExecPath(const std::string& path);

// Escapes a free-text value (Description=) for a unit file: '%' doubled.
// Line breaks and other control characters become blanks.
std::string escapeUnitText(const std::string& text);

// The folder that holds the executable ("/" for one at the root).
std::string programFolderOf(const std::string& executablePath);

// The text of the service unit that starts `executablePath` with no
// argument, as a hardened Type=notify service with a watchdog that may
// write only its program folder. No value when the path cannot be quoted
// (see quoteExecPath).
std::optional<std::string> serviceUnitText(const std::string& description,
                                           const std::string& executablePath);

}  // namespace drennik::posix
