#pragma once

#include <string>

namespace drennik {

// Link data, commands, tickets and file records: a sequence of 8-bit values.
// A text character stands for one byte, so texts and byte strings mix freely
// and every comparison or search on them is byte for byte.
using ByteString = std::string;

}  // namespace drennik
