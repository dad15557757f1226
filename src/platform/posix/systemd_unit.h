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
// argument, as a hardened Type=notify service with a watchdog; SIGHUP
// (systemctl reload) reopens the log. With no `serviceUser` it runs as root
// and may write only its program folder. With one (the packaged layout) it
// runs as that user and its group, and may write only the folders systemd
// makes for it under that name: /var/lib/NAME (the data), /var/log/NAME
// (the log) and /run/NAME (the lock and the control socket); the program
// folder is read-only to it. No value when the path cannot be quoted (see
// quoteExecPath).
std::optional<std::string> serviceUnitText(const std::string& description,
                                           const std::string& executablePath,
                                           const std::string& serviceUser = "");

}  // namespace drennik::posix
