#pragma once

#if defined(__linux__)

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/asio/asio_event_loop.h"

namespace drennik::asio_platform {

// One readiness source for all link sockets: a level-triggered epoll set of
// its own holds every connected socket, and the io_context waits on that
// set once, however many sockets it holds. A wake reads the ready sockets,
// one read each, and nothing is re-armed per socket: a one-ticket chunk
// costs its read and its write, and the waits are shared by all the chunks
// of a pass.
//
// Level triggering reports a socket that is still ready at every pass: the
// rest of a full chunk is read at the next pass, after the other ready
// sockets had their turn. A socket that is ready but may not read now
// (paused, or inside its own handler) is suspended, out of the set, until
// its reader resumes it, so that no pass spins on it.
//
// The wait is armed again once the readers of a pass are done: armed before
// them, it would find their own sockets still unread and wake the loop at
// once, for a pass of its own. A pass that a reader's handler nests (its
// yield) arms the wait first (NestedPasses), and reads the other sockets
// meanwhile.
class LinkReadiness final : public std::enable_shared_from_this<LinkReadiness>,
                            private NestedPasses::Source {
 public:
  // Told when its socket is ready to read (data, the end of the stream or a
  // failure). It must read once, or suspend its registration.
  class Reader {
   public:
    virtual void readReady() = 0;

   protected:
    ~Reader() = default;
  };

  // A registration: its slot in the table and the slot's generation, so that
  // an event for a registration since removed is never delivered, even when
  // it waits in the batch of the running pass. 0 is none.
  using Key = std::uint64_t;

  // The source on `io`, or null when the system gives no epoll set; the
  // sockets then wait each for themselves.
  static std::shared_ptr<LinkReadiness> create(asio::io_context& io);

  explicit LinkReadiness(asio::io_context& io, int epollFd);
  ~LinkReadiness();
  LinkReadiness(const LinkReadiness&) = delete;
  LinkReadiness& operator=(const LinkReadiness&) = delete;

  // Adds a connected socket; `reader` is told of its readiness until it is
  // removed. Fails with the system's error (no memory, too many watches).
  Key add(int socket, Reader& reader, std::error_code& error);
  // Takes the socket out before it is closed; its events still in a batch
  // are dropped. Nothing for 0.
  void remove(Key key);
  // Out of the set while its reader may not read; no-op when suspended.
  void suspend(Key key);
  // Back into the set: a socket still ready is reported at the next pass.
  // No-op unless suspended.
  void resume(Key key, std::error_code& error);

  // Ready sockets taken by one pass at most; the rest come at the next pass.
  static constexpr int kBatch = 256;

 private:
  struct Entry {
    Reader* reader = nullptr;  // null while the slot is free
    int socket = -1;
    std::uint32_t generation = 0;
    bool suspended = false;
    // The latest pass that told the reader: a batch that was taken before
    // it skips the entry, since the nested pass read it already.
    std::uint64_t toldIn = 0;
    // Counts as the io_context's work while registered, as the wait of the
    // socket's own did. Asio's nested poll runs the completions that the
    // handlers around it posted before their posting is counted, so the
    // io_context's count of work drops for a while; with one wait for all
    // links in place of one a link, it could drop to zero and stop the loop.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  };

  void beforeNestedPass() override;
  void armWait();
  void onWake();
  Entry* entryOf(Key key);

  asio::io_context& io_;
  asio::posix::stream_descriptor set_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> freeSlots_;
  std::size_t registered_ = 0;
  std::uint64_t passes_ = 0;
  bool waitArmed_ = false;
  std::uint64_t waitGeneration_ = 0;
};

}  // namespace drennik::asio_platform

#endif
