/*
 * Feeds tasks, signals and requests from listening sockets into one io_context, and owns the
 * watches and servers this takes until it is destroyed.
 */
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "platform/asio/asio_request_server.h"
#include "platform/asio/event_thread.h"

namespace drennik::asio_platform {

// EventThread on the io_context: posts go through asio::post, signals
// through an asio::signal_set each.
class AsioEventThread : public EventThread {
 public:
  explicit AsioEventThread(asio::io_context& io);
  // Defined in the source file, where Watch is complete, as destroying its unique_ptrs requires.
  ~AsioEventThread() override;
  AsioEventThread(const AsioEventThread&) = delete;
  AsioEventThread& operator=(const AsioEventThread&) = delete;

  void post(std::function<void()> task) override;
  void onSignals(const std::vector<int>& signals, std::function<void()> handler) override;
  void serveRequests(int listeningSocket, Answer answer) override;

 private:
  class Watch;

  // Must outlive this object, since destroying a watch still cancels its signal set there.
  asio::io_context& io_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<std::unique_ptr<RequestServer>> servers_;
};

}  // namespace drennik::asio_platform
