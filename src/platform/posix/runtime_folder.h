#pragma once

#include <string>

namespace drennik::posix {

// The link in a program folder that leads to the folder of its lock and
// control socket. The package makes it (run -> /run/drennik, the unit's
// RuntimeDirectory), beside data -> /var/lib/drennik/data and
// drennik.log -> /var/log/drennik/drennik.log; a folder without it keeps
// everything in itself.
inline constexpr const char* kRuntimeLinkName = "run";

// The user and group that the package makes for the service.
inline constexpr const char* kServiceUser = "drennik";

// The folder of the single-instance lock and the control socket of
// `programFolder`: `runtimeDirectory` (systemd's $RUNTIME_DIRECTORY, the
// first of its list) when given; else the target of the link
// kRuntimeLinkName in the program folder, when there is one (a relative
// target counts from the program folder); else the program folder itself.
// The service, a run from a shell and the --status client so meet at the
// same lock and the same socket.
std::string runtimeFolderOf(const std::string& programFolder, const std::string& runtimeDirectory);

// Whether the program folder is laid out as the package lays it out: the
// link kRuntimeLinkName is there.
bool hasPackagedLayout(const std::string& programFolder);

// The user that the service of `programFolder` runs as when installed:
// kServiceUser when the folder has the packaged layout and that user and
// its group exist; "" (root) otherwise.
std::string serviceUserFor(const std::string& programFolder);

}  // namespace drennik::posix
