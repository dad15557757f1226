#pragma once

#include <asio/io_context.hpp>

#include "platform/client_socket.h"

namespace drennik::asio_platform {

// The socket array on Asio: each element is a non-blocking TCP client on the
// io_context, resolving its host asynchronously.
class AsioSocketFactory : public SocketFactory {
 public:
  explicit AsioSocketFactory(asio::io_context& io) : io_(io) {}
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents& events) override;

 private:
  asio::io_context& io_;
};

}  // namespace drennik::asio_platform
