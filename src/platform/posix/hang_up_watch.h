#pragma once

#if defined(__linux__)

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace drennik::asio_platform {

// Tells of a link socket whose peer ended its stream or reset it, however
// that came. The sockets' own readable waits are edge-triggered and armed
// again only after a read that emptied the kernel's queue: when the end of
// the stream came together with the last data, the read takes the data and
// no later edge tells of the end. Here each socket is in an epoll set of its
// own for that alone (EPOLLRDHUP, edge-triggered, and the hang-up and
// failure that epoll always reports), so data costs this set nothing and an
// end costs one report.
class HangUpWatch final : public std::enable_shared_from_this<HangUpWatch> {
 public:
  class Listener {
   public:
    virtual void hungUp() = 0;

   protected:
    ~Listener() = default;
  };

  // A registration: its slot in the table and the slot's generation, so that
  // a report for a registration since removed is never delivered, even when
  // it waits in the batch being told. 0 is none.
  using Key = std::uint64_t;

  // The watch on `io`, or null when the system gives no epoll set.
  static std::shared_ptr<HangUpWatch> create(asio::io_context& io);

  HangUpWatch(asio::io_context& io, int epollFd);
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Fails with the system's error (no memory, too many watches).
  Key add(int socket, Listener& listener, std::error_code& error);
  // Before the socket is closed; its reports still in a batch are dropped.
  // Nothing for 0.
  void remove(Key key);

  static constexpr int kBatch = 64;

 private:
  struct Entry {
    Listener* listener = nullptr;  // null while the slot is free
    int socket = -1;
    std::uint32_t generation = 1;
  };

  void armWait();
  void onReport();
  Entry* entryOf(Key key);

  asio::posix::stream_descriptor set_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> freeSlots_;
  std::size_t registered_ = 0;
  bool waitArmed_ = false;
  std::uint64_t waitGeneration_ = 0;
};

}  // namespace drennik::asio_platform

#endif
