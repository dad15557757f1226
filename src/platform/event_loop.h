#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/events.h"

namespace drennik {

// The one-second timers of the service object.
class Timer {
 public:
  virtual ~Timer() = default;
  // Enabled: the tick handler runs once a second, the first tick a second
  // after enabling. Ticks that fall due while another handler runs are not
  // replayed as a burst. Disabled: no tick runs any more.
  virtual void setEnabled(bool enabled) = 0;
  virtual bool enabled() const = 0;
};

// The single-threaded event loop that drives every handler.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Runs, nested in the caller, the handlers of the events that are ready
  // now, and returns without waiting for more.
  virtual void runPendingOnce() = 0;

  // Runs, nested in the caller, the handlers of events as they come, until
  // `done` holds or `bound` has passed, waiting for events in between.
  // True when `done` held. Timers and quit keep their meaning; once the
  // loop has been made to quit it waits no more and returns what `done`
  // says. Tasks posted meanwhile run after the caller's handler, as with
  // runPendingOnce.
  virtual bool runEventsUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds bound) = 0;

  // Queues `task` to run on the event thread after the running handler and
  // the events already waiting: long work split into slices this way lets
  // the links' events run between the slices.
  virtual void post(std::function<void()> task) = 0;

  // Makes the outer loop return once the running handler is done: the
  // program ends.
  virtual void quit() = 0;

  // A one-second timer, disabled, whose ticks call `onTick`.
  virtual std::unique_ptr<Timer> createTimer(TickHandler onTick) = 0;
};

}  // namespace drennik
