#if defined(__linux__)

#include "platform/posix/hang_up_watch.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>

namespace drennik::asio_platform {

namespace {

// Edge-triggered: a socket whose end is not read yet (its link paused) is
// reported once, not at every pass.
constexpr std::uint32_t kEvents = EPOLLRDHUP | EPOLLET;

constexpr HangUpWatch::Key keyOf(std::uint32_t slot, std::uint32_t generation) {
  return (HangUpWatch::Key{generation} << 32) | slot;
}

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

std::shared_ptr<HangUpWatch> HangUpWatch::create(asio::io_context& io) {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return nullptr;
  return std::make_shared<HangUpWatch>(io, epollFd);
}

HangUpWatch::HangUpWatch(asio::io_context& io, int epollFd) : set_(io, epollFd) {}

HangUpWatch::Key HangUpWatch::add(int socket, Listener& listener, std::error_code& error) {
  std::uint32_t slot = 0;
  if (freeSlots_.empty()) {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  Entry& entry = entries_[slot];
  epoll_event event{};
  event.events = kEvents;
  event.data.u64 = keyOf(slot, entry.generation);
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, socket, &event) != 0) {
    error = lastError();
    freeSlots_.push_back(slot);
    return 0;
  }
  error.clear();
  ++registered_;
  entry.listener = &listener;
  entry.socket = socket;
  armWait();
  return event.data.u64;
}

void HangUpWatch::remove(Key key) {
  Entry* entry = entryOf(key);
  if (entry == nullptr) return;
  // Explicitly: a child process may hold a copy of the socket, which would
  // keep it in the set after our close.
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, entry->socket, nullptr);
  entry->listener = nullptr;
  entry->socket = -1;
  if (++entry->generation == 0) entry->generation = 1;
  freeSlots_.push_back(static_cast<std::uint32_t>(key & 0xffffffffU));
  // An empty set's wait would keep the io_context from ever running out of
  // work.
  if (--registered_ == 0 && waitArmed_) {
    waitArmed_ = false;
    ++waitGeneration_;
    set_.cancel();
  }
}

HangUpWatch::Entry* HangUpWatch::entryOf(Key key) {
  if (key == 0) return nullptr;
  const auto slot = static_cast<std::size_t>(key & 0xffffffffU);
  if (slot >= entries_.size()) return nullptr;
  Entry& entry = entries_[slot];
  if (entry.listener == nullptr || entry.generation != static_cast<std::uint32_t>(key >> 32)) {
    return nullptr;
  }
  return &entry;
}

// A wait cancelled by the last removal may complete after a new one was
// armed: its generation tells it apart.
void HangUpWatch::armWait() {
  if (waitArmed_) return;
  waitArmed_ = true;
  set_.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [weak = weak_from_this(), generation = waitGeneration_](const std::error_code& error) {
        const auto self = weak.lock();
        if (!self || generation != self->waitGeneration_) return;
        self->waitArmed_ = false;
        if (!error) self->onReport();
      });
}

// Armed again before the listeners are told: the sockets reported are out of
// the set's ready list, so the wait does not fire for them again, and a pass
// nested in a listener's handler sees the other sockets' ends.
void HangUpWatch::onReport() {
  std::array<epoll_event, kBatch> ready{};
  const int count = ::epoll_wait(set_.native_handle(), ready.data(), kBatch, 0);
  if (count < 0 && errno != EINTR) {
    throw std::system_error(lastError(), "cannot wait for the links' ends");
  }
  armWait();
  for (int i = 0; i < count; ++i) {
    // Removed meanwhile, by a listener told before it.
    Entry* entry = entryOf(ready[static_cast<std::size_t>(i)].data.u64);
    if (entry != nullptr) entry->listener->hungUp();
  }
}

}  // namespace drennik::asio_platform

#endif
