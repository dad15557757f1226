#pragma once

#include <optional>
#include <string>

#include "platform/events.h"

namespace drennik {

// How an operator reaches the running program of one program folder: a
// local control channel that other processes ask (--status, --metrics), and
// the request to reopen the log file that log rotation tools make. Optional:
// a platform without one leaves Platform::control empty.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;

  // Starts answering requests for this program folder: each request is
  // handed to `requests` on a thread of the channel's own, never the event
  // thread, and its reply sent back, until stop(). Only the instance that
  // holds the folder may listen. Throws when the channel cannot be opened.
  virtual void listen(ControlRequests& requests) = 0;

  // Stops answering and waits until `requests` is no longer called. Does
  // nothing when not listening.
  virtual void stop() = 0;

  // Sends one request to the instance that runs in this program folder and
  // returns its reply; no value when no instance listens there. Blocks the
  // caller: for one-shot commands, never on the event thread. Throws when
  // the instance answered but the reply could not be read whole.
  virtual std::optional<std::string> ask(const std::string& request) = 0;

  // From now on `onReopen` runs on the event thread whenever the platform
  // asks the program to reopen its log file (SIGHUP on a POSIX system).
  virtual void watchLogReopen(CloseHandler onReopen) = 0;
};

}  // namespace drennik
