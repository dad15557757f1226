#pragma once

// The records a link could not write yet. The link keeps them, oldest
// first, writes them again at every tick and before its next record, and
// stops reading from its PBX while they pass a bound, so that TCP keeps the
// rest at the PBX rather than in our memory.

#include <cstdint>
#include <deque>
#include <string>

#include "platform/byte_string.h"

namespace drennik {

// Past these, a holding link stops reading: per link, and for all links
// together.
inline constexpr std::uint64_t kHeldBytesPerLink = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kHeldBytesInAll = std::uint64_t{64} << 20;

class HeldRecords {
 public:
  bool empty() const { return records_.empty(); }
  std::uint64_t bytes() const { return bytes_; }
  // Every byte held since holding began, written ones included.
  std::uint64_t bytesSinceBegun() const { return sinceBegun_; }
  const ByteString& front() const { return records_.front(); }

  void push(ByteString record) {
    bytes_ += record.size();
    sinceBegun_ += record.size();
    records_.push_back(std::move(record));
  }
  void pop() {
    bytes_ -= records_.front().size();
    records_.pop_front();
  }
  // Drops every record; the tick count starts again.
  void clear() {
    records_.clear();
    bytes_ = 0;
    sinceBegun_ = 0;
    ticks = 0;
  }

  // File ticks since the link began to hold: the seconds it has held.
  std::int64_t ticks = 0;
  // Why the last write failed, for the report at shutdown.
  std::string lastFailure;

 private:
  std::deque<ByteString> records_;
  std::uint64_t bytes_ = 0;
  std::uint64_t sinceBegun_ = 0;
};

}  // namespace drennik
