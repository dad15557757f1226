#pragma once

#include <string>

namespace drennik::win32 {

// A standard handle of the process (STD_OUTPUT_HANDLE ...); null when the
// process has none (a service, a program started without a console).
void* standardHandle(unsigned long which);

// True when `handle` is a console window a person reads, rather than a
// pipe, a file or nothing.
bool isConsole(void* handle);

// Writes the UTF-8 text whole to `handle`: as UTF-16 to a console, so that
// every letter shows whatever its code page, and byte for byte to a pipe or
// a file, for the script that reads it. Line breaks stay as they are.
// Nothing happens when there is no handle or the write fails.
void writeText(void* handle, const std::string& text);

}  // namespace drennik::win32
