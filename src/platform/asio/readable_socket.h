#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>
#include <system_error>
#include <utility>

// Where Asio's reactor is epoll, a wait that costs no system call when armed
// is queued on it directly. Its own wait re-registers the socket with epoll
// at every arm, one epoll_ctl for each chunk read.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION >= 101800 && \
    ASIO_VERSION < 103000
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#define DRENNIK_READABLE_WAIT_ON_REACTOR 1
#endif

namespace drennik::asio_platform {

// A TCP socket whose readable wait can be armed for free. Asio registers
// each socket with epoll once, edge-triggered: an edge comes with every
// arrival of data (and with the end of the stream or a failure). The wait is
// queued behind those edges like one of Asio's own reads: it completes at
// the next one, or at once if one came while no wait was queued.
//
// What is already in the kernel when the wait is armed brings no edge. The
// caller arms it only after a read that left no data behind (one that took
// less than it asked for), and reads again without waiting after a read
// that filled its buffer. An end of the stream that came with the last
// data is still there after that read, with no edge to come: the free wait
// is used only once the caller watches the ends by other means
// (setEndsWatched); until then the wait is Asio's own, which looks at the
// socket's state when armed.
class ReadableSocket : public asio::ip::tcp::socket {
 public:
#if defined(DRENNIK_READABLE_WAIT_ON_REACTOR)
  // The reactor is looked up once: a look-up at every arm locks the
  // context's service registry.
  explicit ReadableSocket(asio::io_context& io)
      : asio::ip::tcp::socket(io), reactor_(asio::use_service<asio::detail::reactor>(io)) {}
#else
  explicit ReadableSocket(asio::io_context& io) : asio::ip::tcp::socket(io) {}
#endif

  void setEndsWatched(bool watched) { endsWatched_ = watched; }

  // `handler(error)` once, when the socket may be read or the wait is
  // cancelled (closed, cancelled: asio::error::operation_aborted). Never
  // inside this call.
  template <typename Handler>
  void asyncWaitReadable(Handler handler) {
#if defined(DRENNIK_READABLE_WAIT_ON_REACTOR)
    if (!endsWatched_) return async_wait(wait_read, std::move(handler));
    auto* op = new ReadyOp<Handler>(std::move(handler));
    reactor_.start_op(asio::detail::reactor::read_op, native_handle(),
                      impl_.get_implementation().reactor_data_, op, false, true);
#else
    async_wait(wait_read, std::move(handler));
#endif
  }

 private:
  bool endsWatched_ = false;

#if defined(DRENNIK_READABLE_WAIT_ON_REACTOR)
  asio::detail::reactor& reactor_;

  // Performing it is seeing the edge: it reads nothing, and tells the
  // reactor that the edge is used up, so that the next wait waits for a new
  // one.
  template <typename Handler>
  class ReadyOp : public asio::detail::reactor_op {
   public:
    explicit ReadyOp(Handler handler)
        : reactor_op(asio::error_code(), &ReadyOp::perform, &ReadyOp::complete),
          handler_(std::move(handler)) {}

   private:
    static status perform(reactor_op*) { return done_and_exhausted; }

    // `owner` is null when the io_context destroys the wait unrun.
    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t) {
      auto* op = static_cast<ReadyOp*>(base);
      Handler handler(std::move(op->handler_));
      const asio::error_code error = op->ec_;
      delete op;
      if (owner != nullptr) handler(error);
    }

    Handler handler_;
  };
#endif
};

}  // namespace drennik::asio_platform
