#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace drennik {

// The bytes of one chunk received from a link, in storage that is kept and
// filled again for later chunks: a chunk costs no allocation, and filling the
// storage clears nothing first. Room is kept after the largest chunk for the
// few bytes that make a chunk a record, so that the record is written from
// here as it stands.
class ChunkBuffer {
 public:
  // The most one chunk holds: a peer that floods its link cannot make a
  // chunk take all memory; the rest waits for the next chunk.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  // Bytes that may follow a chunk of kMaxBytes.
  static constexpr std::size_t kSpare = 16;
  static constexpr std::size_t kCapacity = kMaxBytes + kSpare;

  const char* data() const { return storage_.get(); }
  char* data() { return storage_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {storage_.get(), size_}; }

  // The whole storage, kCapacity bytes, for a read to fill; made at the
  // first call and kept from then on. What lies past size() is unspecified.
  char* room() {
    if (!storage_) storage_ = std::make_unique_for_overwrite<char[]>(kCapacity);
    return storage_.get();
  }
  // The first `size` bytes of the storage are the chunk now.
  void resize(std::size_t size) {
    if (size > kCapacity) throw std::length_error("a chunk buffer holds at most its capacity");
    room();
    size_ = size;
  }
  void assign(std::string_view bytes) {
    resize(bytes.size());
    if (!bytes.empty()) std::memmove(storage_.get(), bytes.data(), bytes.size());
  }
  void append(std::string_view bytes) {
    const std::size_t at = size_;
    resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(storage_.get() + at, bytes.data(), bytes.size());
  }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t size_ = 0;
};

}  // namespace drennik
