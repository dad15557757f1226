#if defined(__linux__)

#include "platform/posix/link_readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace drennik::asio_platform {

namespace {

// EPOLLRDHUP: the peer's end of the stream wakes the set even when it came
// with no data; the read that follows finds it.
constexpr std::uint32_t kEvents = EPOLLIN | EPOLLRDHUP;

constexpr LinkReadiness::Key keyOf(std::uint32_t slot, std::uint32_t generation) {
  return (LinkReadiness::Key{generation} << 32) | slot;
}

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

std::shared_ptr<LinkReadiness> LinkReadiness::create(asio::io_context& io) {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return nullptr;
  return std::make_shared<LinkReadiness>(io, epollFd);
}

LinkReadiness::LinkReadiness(asio::io_context& io, int epollFd) : io_(io), set_(io, epollFd) {
  asio::use_service<NestedPasses>(io_).add(*this);
}

LinkReadiness::~LinkReadiness() { asio::use_service<NestedPasses>(io_).remove(*this); }

void LinkReadiness::beforeNestedPass() {
  if (registered_ > 0) armWait();
}

LinkReadiness::Key LinkReadiness::add(int socket, Reader& reader, std::error_code& error) {
  std::uint32_t slot = 0;
  if (freeSlots_.empty()) {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
    entries_.back().generation = 1;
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
  entry.reader = &reader;
  entry.socket = socket;
  entry.suspended = false;
  entry.toldIn = 0;
  entry.work.emplace(io_.get_executor());
  armWait();
  return event.data.u64;
}

void LinkReadiness::remove(Key key) {
  Entry* entry = entryOf(key);
  if (entry == nullptr) return;
  // Explicitly: a child process may hold a copy of the socket, which would
  // keep it in the set after our close.
  if (!entry->suspended) ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, entry->socket, nullptr);
  entry->reader = nullptr;
  entry->socket = -1;
  entry->work.reset();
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

// A deletion, not a modification to no events: epoll reports a hang-up or a
// failure whatever the events asked for, and a paused socket whose peer
// reset would be reported at every pass.
void LinkReadiness::suspend(Key key) {
  Entry* entry = entryOf(key);
  if (entry == nullptr || entry->suspended) return;
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, entry->socket, nullptr);
  entry->suspended = true;
}

void LinkReadiness::resume(Key key, std::error_code& error) {
  error.clear();
  Entry* entry = entryOf(key);
  if (entry == nullptr || !entry->suspended) return;
  epoll_event event{};
  event.events = kEvents;
  event.data.u64 = key;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, entry->socket, &event) != 0) {
    error = lastError();
    return;
  }
  entry->suspended = false;
  armWait();
}

LinkReadiness::Entry* LinkReadiness::entryOf(Key key) {
  if (key == 0) return nullptr;
  const auto slot = static_cast<std::size_t>(key & 0xffffffffU);
  if (slot >= entries_.size()) return nullptr;
  Entry& entry = entries_[slot];
  if (entry.reader == nullptr || entry.generation != static_cast<std::uint32_t>(key >> 32)) {
    return nullptr;
  }
  return &entry;
}

// Armed while the set holds a socket. A wait cancelled by the last removal
// may complete after a new one was armed: its generation tells it apart.
void LinkReadiness::armWait() {
  if (waitArmed_) return;
  waitArmed_ = true;
  set_.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [weak = weak_from_this(), generation = waitGeneration_](const std::error_code& error) {
        const auto self = weak.lock();
        if (!self || generation != self->waitGeneration_) return;
        self->waitArmed_ = false;
        if (!error) self->onWake();
      });
}

void LinkReadiness::onWake() {
  std::array<epoll_event, kBatch> ready{};
  const int count = ::epoll_wait(set_.native_handle(), ready.data(), kBatch, 0);
  if (count < 0 && errno != EINTR) {
    throw std::system_error(lastError(), "cannot wait for the links' readiness");
  }
  const std::uint64_t pass = ++passes_;
  // Armed again however the readers end: a handler's failure must not stop
  // all links.
  struct Rearm {
    LinkReadiness& readiness;
    ~Rearm() {
      if (readiness.registered_ > 0) readiness.armWait();
    }
  } rearm{*this};
  for (int i = 0; i < count; ++i) {
    Entry* entry = entryOf(ready[static_cast<std::size_t>(i)].data.u64);
    // Removed or suspended meanwhile, or read by a pass nested in a reader.
    if (entry == nullptr || entry->suspended || entry->toldIn > pass) continue;
    entry->toldIn = pass;
    // The reader may add sockets (the table moves) or remove its own.
    entry->reader->readReady();
  }
}

}  // namespace drennik::asio_platform

#endif
