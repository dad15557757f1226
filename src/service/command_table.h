#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "platform/byte_string.h"

namespace drennik {

// The handshake byte strings by command name, decoded once at start.
class CommandTable {
 public:
  void add(const std::string& name, ByteString bytes) { commands_[name] = std::move(bytes); }

  // Throws when the start sequence never added `name`.
  const ByteString& operator[](const std::string& name) const {
    auto found = commands_.find(name);
    if (found == commands_.end()) throw std::runtime_error("Command not loaded: " + name);
    return found->second;
  }

  std::size_t size() const { return commands_.size(); }
  bool empty() const { return commands_.empty(); }

 private:
  std::map<std::string, ByteString> commands_;
};

}  // namespace drennik
