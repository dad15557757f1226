#pragma once

#include <string>
#include <vector>

namespace drennik::posix {

// Runs a program with the given argument vector (argv[0] is the program,
// searched on PATH when it holds no slash), without a shell, and waits for
// it. Its standard input is /dev/null; its output goes where this process's
// goes, or to /dev/null when `quietStdout`. Returns the exit status (0 to
// 255), 128 + the signal number when a signal ended it, or -1 when it could
// not be started at all.
int runProgram(const std::vector<std::string>& argv, bool quietStdout = false);

}  // namespace drennik::posix
