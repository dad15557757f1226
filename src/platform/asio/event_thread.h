#pragma once

#include <functional>
#include <string>
#include <vector>

namespace drennik {

// What the OS pieces need of the event thread: run work there, and turn
// process signals into handlers that run there.
class EventThread {
 public:
  virtual ~EventThread() = default;

  // Queues `task` to run on the event thread after the running handler.
  virtual void post(std::function<void()> task) = 0;

  // From now on, every arrival of one of `signals` runs `handler` on the
  // event thread (never inside the signal handler). The signals' default
  // actions no longer apply.
  virtual void onSignals(const std::vector<int>& signals, std::function<void()> handler) = 0;

  // Serves a listening local stream socket, which it owns from now on. Each
  // connection sends one request (a line, or what comes before the client
  // shuts its side); `answer` runs on the event thread, its text is written
  // back and the connection closed. A slow or silent client never holds up
  // the event thread. Throws when the socket cannot be taken over.
  using Answer = std::function<std::string(const std::string& request)>;
  virtual void serveRequests(int listeningSocket, Answer answer) = 0;
};

}  // namespace drennik
