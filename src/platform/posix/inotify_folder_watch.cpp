#include "platform/posix/inotify_folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace drennik::posix {

namespace {

// The events that can take a name away from a file of the folder, and
// those of the folder itself.
constexpr std::uint32_t kMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct RawEvent {
  int wd;
  std::uint32_t mask;
  std::string name;
};

}  // namespace

struct InotifyFolderWatch::Current {
  int wd = -1;
  FolderChangeHandler onChange;
};

InotifyFolderWatch::InotifyFolderWatch(EventThread& eventThread)
    : eventThread_(eventThread), current_(std::make_shared<Current>()) {
  // A failure here is reported by the first watch, where someone listens.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) inotifyError_ = errno;
}

InotifyFolderWatch::~InotifyFolderWatch() {
  stop();
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    // The reader wakes on the eventfd and ends.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    reader_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (inotify_ >= 0) ::close(inotify_);
}

void InotifyFolderWatch::watch(const std::string& folder, FolderChangeHandler onChange) {
  if (inotify_ < 0) {
    throw std::runtime_error("cannot watch folder " + folder + ": " + std::strerror(inotifyError_));
  }
  if (!reader_.joinable()) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
      throw std::runtime_error("cannot watch folder " + folder + ": " + std::strerror(errno));
    }
    reader_ = std::thread([this] { readEvents(); });
  }
  stop();
  const int wd = ::inotify_add_watch(inotify_, folder.c_str(), kMask);
  if (wd < 0) {
    throw std::runtime_error("cannot watch folder " + folder + ": " + std::strerror(errno));
  }
  current_->wd = wd;
  current_->onChange = std::move(onChange);
}

void InotifyFolderWatch::stop() {
  if (current_->wd >= 0) ::inotify_rm_watch(inotify_, current_->wd);
  current_->wd = -1;
  current_->onChange = nullptr;
}

// The reader thread: reads whole batches and posts them; sorting them needs
// the watched descriptor, which only the event thread may read.
void InotifyFolderWatch::readEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
    if (got <= 0) continue;  // EAGAIN after a spurious wake-up, or EINTR
    std::vector<RawEvent> batch;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      batch.push_back({event->wd, event->mask, event->len > 0 ? std::string(event->name) : ""});
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    eventThread_.post([current = current_, batch = std::move(batch)] {
      if (!current->onChange) return;
      FolderChange change;
      for (const RawEvent& event : batch) {
        // An overflow carries no descriptor: events of every watch are lost.
        if (event.mask & IN_Q_OVERFLOW) {
          change.wholeFolder = true;
          continue;
        }
        // Events of a folder watched earlier.
        if (event.wd != current->wd) continue;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          change.wholeFolder = true;
        } else if (!event.name.empty()) {
          change.names.push_back(event.name);
        }
      }
      if (change.wholeFolder || !change.names.empty()) {
        // A copy: the handler may watch anew, which replaces the one stored.
        const FolderChangeHandler onChange = current->onChange;
        onChange(change);
      }
    });
  }
}

}  // namespace drennik::posix
