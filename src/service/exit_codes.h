#pragma once

namespace drennik::exit_code {

// The program's exit status, for scripts and the service manager.
inline constexpr int kSuccess = 0;
// A start, install, remove, check or status request that failed.
inline constexpr int kFailure = 1;
// "Invalid command-line argument".
inline constexpr int kUsage = 2;
// --status or --metrics: no instance runs in this program folder.
inline constexpr int kNotRunning = 3;
// "Service already running": another instance holds this program folder.
inline constexpr int kAlreadyRunning = 4;

}  // namespace drennik::exit_code
