#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/version.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

// Where Asio's reactor is epoll, a socket's readiness can be told from the
// reactor's own wait with no operation queued per read. Asio's wait
// re-registers the socket with epoll at every arm (one epoll_ctl a chunk),
// and even a wait queued without that costs an allocation, the socket's
// lock and Asio's per-socket queues at every chunk. This leans on how the
// reactor treats what it registered, so it is built only for the versions
// whose reactor was read for it (1.22); elsewhere the wait is Asio's own.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION >= 102200 && \
    ASIO_VERSION < 102300
#include <sys/epoll.h>

#include <asio/detail/reactor.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/detail/scheduler_operation.hpp>
#define DRENNIK_READINESS_FROM_REACTOR 1
#endif

namespace drennik::asio_platform {

#if defined(DRENNIK_READINESS_FROM_REACTOR)
namespace reactor_access {

// The reactor's epoll descriptor and what it registered a socket for are its
// own: an explicit instantiation may name them, and so hands them out.
struct EpollFd {
  using Type = int asio::detail::epoll_reactor::*;
  friend Type member(EpollFd);
};
struct RegisteredEvents {
  using Type = std::uint32_t asio::detail::epoll_reactor::descriptor_state::*;
  friend Type member(RegisteredEvents);
};
template <typename Tag, typename Tag::Type Member>
struct Expose {
  friend typename Tag::Type member(Tag) { return Member; }
};
template struct Expose<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Expose<RegisteredEvents,
                       &asio::detail::epoll_reactor::descriptor_state::registered_events_>;

}  // namespace reactor_access

using ReadinessOperation = asio::detail::scheduler_operation;
#else
struct ReadinessOperation {};
#endif

// What an edge and the read after it touch, at the start of the socket: with
// the socket's own descriptor right behind it, one cache line.
class ReadinessNoted : protected ReadinessOperation {
 public:
  // Bytes may wait in the kernel: an edge told so, or the last read filled
  // its chunk. Set until the next read. Kept by the socket's user.
  bool readable = false;
  // The peer's end was told: it stays in the kernel behind any data, with
  // no edge to come, so every read is followed by another.
  bool ended = false;
  bool waitArmed = false;  // asyncWaitReadable's wait is queued

 protected:
#if defined(DRENNIK_READINESS_FROM_REACTOR)
  explicit ReadinessNoted(func_type told) : ReadinessOperation(told) {}
#endif
  bool writeInFlight_ = false;
  void (*tell_)(void* listener, bool ended) = nullptr;
  void* listener_ = nullptr;  // null: not told
};

// A TCP socket whose readiness is told to a listener. Asio registers each
// socket with its epoll once, edge-triggered: an edge comes with every
// arrival of data, with the peer's end and with a failure.
//
// tellReadiness points that registration at the socket itself, so the
// reactor's wait queues the socket's own operation, which tells the
// listener, at each edge: nothing is armed, allocated or locked a read. The
// edge says too whether the peer's end has come (EPOLLRDHUP), which no
// later edge would tell when it came together with the last data. Asio's
// own writes on the socket still wait on the same registration: an edge
// that finds one of them in flight runs Asio's handling of the socket as
// the reactor would have.
//
// Where that cannot be had (another reactor, Windows, a socket the reactor
// could not take) the caller waits with asyncWaitReadable, Asio's own wait,
// which looks at the socket's state when armed and so sees ends itself.
class ReadableSocket : public ReadinessNoted, public asio::ip::tcp::socket {
 public:
#if defined(DRENNIK_READINESS_FROM_REACTOR)
  explicit ReadableSocket(asio::io_context& io)
      : ReadinessNoted(&ReadableSocket::told),
        asio::ip::tcp::socket(io),
        io_(io),
        reactor_(asio::use_service<asio::detail::reactor>(io)),
        writes_(this) {}

  ~ReadableSocket() { unregister(); }
#else
  explicit ReadableSocket(asio::io_context& io) : asio::ip::tcp::socket(io) {}
#endif
  ReadableSocket(const ReadableSocket&) = delete;
  ReadableSocket& operator=(const ReadableSocket&) = delete;

  // True once `(listener.*Tell)(ended)` is called at every edge from now on
  // (and at once if the socket is readable now), `ended` when the peer
  // ended its stream or it failed (reading on finds which, once the data
  // before it is read); false where it cannot be.
  template <typename Listener, void (Listener::*Tell)(bool)>
  bool tellReadiness(Listener& listener) {
#if defined(DRENNIK_READINESS_FROM_REACTOR)
    auto* state = impl_.get_implementation().reactor_data_;
    // A registration without EPOLLOUT would be changed back by Asio's next
    // write that has to wait.
    if (state == nullptr || (state->*member(reactor_access::RegisteredEvents{}) & EPOLLOUT) == 0) {
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;
    event.data.ptr = static_cast<ReadinessOperation*>(this);
    if (::epoll_ctl(reactor_.*member(reactor_access::EpollFd{}), EPOLL_CTL_MOD, native_handle(),
                    &event) != 0) {
      return false;
    }
    tell_ = [](void* told, bool ended) { (static_cast<Listener*>(told)->*Tell)(ended); };
    listener_ = &listener;
    telling_.emplace(io_.get_executor());
    return true;
#else
    static_cast<void>(listener);
    return false;
#endif
  }

  bool tellsReadiness() const { return listener_ != nullptr; }

  // Before the socket closes. What the edges already fetched queued runs
  // after this (and finds nothing to tell): `keepAlive`, which holds the
  // socket, is kept until it has, by a handler queued behind it.
  void stopTelling(std::shared_ptr<void> keepAlive) {
#if defined(DRENNIK_READINESS_FROM_REACTOR)
    if (listener_ == nullptr) return;
    unregister();
    asio::post(get_executor(), [keepAlive = std::move(keepAlive)]{});
#else
    static_cast<void>(keepAlive);
#endif
  }

  // asio::async_write of `buffers`, known to be in flight until `handler`
  // runs: meanwhile an edge of the socket's writability must reach it.
  // `handler` keeps the socket alive.
  template <typename Buffers, typename Handler>
  void asyncWrite(const Buffers& buffers, Handler handler) {
    writeInFlight_ = true;
    asio::async_write(*this, buffers,
                      [this, handler = std::move(handler)](const asio::error_code& error,
                                                           std::size_t written) mutable {
                        writeInFlight_ = false;
                        handler(error, written);
                      });
  }

  // `handler(error)` once, when the socket may be read or the wait is
  // cancelled (closed, cancelled: asio::error::operation_aborted). Never
  // inside this call. Only while readiness is not told.
  template <typename Handler>
  void asyncWaitReadable(Handler handler) {
    async_wait(wait_read, std::move(handler));
  }

 private:
#if defined(DRENNIK_READINESS_FROM_REACTOR)
  // The reactor takes what its registration points at for its own
  // per-socket state, but touches only the operation at its start: whether
  // it is queued, and the events it is queued with.
  static void told(void* scheduler, ReadinessOperation* base, const asio::error_code&,
                   std::size_t events);

  // Asio's handling of the socket, queued after the edge that its write in
  // flight waits for.
  struct WritesOp : ReadinessOperation {
    explicit WritesOp(ReadableSocket* owner) : ReadinessOperation(&WritesOp::run), socket(owner) {}
    static void run(void* scheduler, ReadinessOperation* base, const asio::error_code& error,
                    std::size_t events);
    ReadableSocket* socket;
    std::uint32_t events = 0;
    bool queued = false;
  };

  void unregister() {
    if (listener_ == nullptr) return;
    // Out of the set now: a descriptor inherited by a child would keep the
    // registration, and its edges, after this socket closes.
    epoll_event none{};
    ::epoll_ctl(reactor_.*member(reactor_access::EpollFd{}), EPOLL_CTL_DEL, native_handle(), &none);
    listener_ = nullptr;
    telling_.reset();
  }

  asio::io_context& io_;
  asio::detail::reactor& reactor_;
  // Telling is work, as a wait queued on the socket is: the loop does not
  // run out of it while a socket may still become readable.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> telling_;
  WritesOp writes_;
#endif
};

#if defined(DRENNIK_READINESS_FROM_REACTOR)
// `scheduler` is null when the io_context destroys the edge untold.
inline void ReadableSocket::told(void* scheduler, ReadinessOperation* base, const asio::error_code&,
                                 std::size_t events) {
  if (scheduler == nullptr) return;
  // An edge is no completion of work: the loop must not count one done.
  static_cast<asio::detail::scheduler*>(scheduler)->compensating_work_started();
  ReadableSocket& socket = *static_cast<ReadableSocket*>(static_cast<ReadinessNoted*>(base));
  if (socket.listener_ == nullptr) return;
  const auto ready = static_cast<std::uint32_t>(events);
  if (socket.writeInFlight_ && (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    WritesOp& writes = socket.writes_;
    writes.events |= ready;
    if (!writes.queued) {
      writes.queued = true;
      static_cast<asio::detail::scheduler*>(scheduler)->post_deferred_completion(&writes);
    }
  }
  // An edge of writability alone has nothing to read.
  if ((ready & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0) return;
  // Last: the listener's handlers may let go of the socket.
  socket.tell_(socket.listener_, (ready & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0);
}

inline void ReadableSocket::WritesOp::run(void* scheduler, ReadinessOperation* base,
                                          const asio::error_code& error, std::size_t) {
  auto& writes = *static_cast<WritesOp*>(base);
  const std::uint32_t events = std::exchange(writes.events, 0);
  writes.queued = false;
  if (scheduler == nullptr) return;
  auto* state = writes.socket->impl_.get_implementation().reactor_data_;
  if (state == nullptr) {
    // Closed meanwhile: no write of Asio's is left to complete.
    static_cast<asio::detail::scheduler*>(scheduler)->compensating_work_started();
    return;
  }
  // Run as the reactor would have queued it: it completes Asio's writes
  // that the edge lets go on, or counts itself as no work. The state starts
  // with its operation.
  reinterpret_cast<ReadinessOperation*>(state)->complete(scheduler, error, events);
}
#endif

}  // namespace drennik::asio_platform
