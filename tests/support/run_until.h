#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace drennik::support {

// Runs a real io_context one handler at a time until `done` holds; false on
// time-out. For the tests that use real sockets on loopback.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace drennik::support
