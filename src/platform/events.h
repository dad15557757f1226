#pragma once

// Every event that the platform raises into the core. The platform holds a
// reference to the sink and calls it on the event thread, one call at a time.

#include <cstdint>
#include <functional>
#include <string>

namespace drennik {

// Raised by the service-control component while service dispatching runs.
class ServiceEvents {
 public:
  virtual ~ServiceEvents() = default;
  // The service manager starts the service. `success` is False on entry; the
  // value left in it is carried back to the service manager.
  virtual void oSVC_Start(bool& success) = 0;
  // The service manager stops the service.
  virtual void oSVC_Stop() = 0;
};

// Raised by the socket elements, each call carrying the element's index.
class SocketEvents {
 public:
  virtual ~SocketEvents() = default;
  // The connection started by connect is up.
  virtual void wsClient_Connect(std::int16_t index) = 0;
  // The peer closed the connection.
  virtual void wsClient_Close(std::int16_t index) = 0;
  // The socket failed; the element is in the error state.
  virtual void wsClient_Error(std::int16_t index, std::int32_t number,
                              const std::string& description) = 0;
  // Data have arrived; get data returns them. Never raised again for the
  // same element while this call runs.
  virtual void wsClient_DataArrival(std::int16_t index, std::int32_t bytesTotal) = 0;
  // Something waits to be read on an element whose reading is gated
  // (ClientSocket::setReadingGated); nothing has been read.
  virtual void dataWaiting(std::int16_t index) = 0;
};

// Raised by the control channel: a request of another process (a command
// word such as "status") and the reply text to send back.
class ControlRequests {
 public:
  virtual ~ControlRequests() = default;
  // Called on the control channel's own thread: reads only what is safe
  // to read there.
  virtual std::string controlReply(const std::string& request) = 0;
};

// A timer's tick, once a second while the timer is enabled.
using TickHandler = std::function<void()>;

// The terminal or window has been closed by the user, or the foreground
// process has been asked to end.
using CloseHandler = std::function<void()>;

}  // namespace drennik
