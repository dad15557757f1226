#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "platform/asio/name_lookups.h"
#include "platform/client_socket.h"

namespace drennik::asio_platform {

class ChunkBuffers;

// The socket array on Asio: each element is a non-blocking TCP client on the
// io_context; host names are looked up by `resolve` on a pool of
// `lookupThreads` threads, numeric addresses not at all.
class AsioSocketFactory : public SocketFactory {
 public:
  explicit AsioSocketFactory(asio::io_context& io,
                             NameLookups::Resolve resolve = NameLookups::systemResolve,
                             std::size_t lookupThreads = NameLookups::kThreads)
      : io_(io),
        lookups_(std::make_shared<NameLookups>(io, std::move(resolve), lookupThreads)),
        buffers_(makeChunkBuffers()) {}
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents& events) override;

 private:
  asio::io_context& io_;
  // Shared with the elements, since an element may outlive the factory.
  std::shared_ptr<NameLookups> lookups_;
  // The chunk buffers, lent to one element at a time; shared like lookups_.
  std::shared_ptr<ChunkBuffers> buffers_;

  static std::shared_ptr<ChunkBuffers> makeChunkBuffers();
};

}  // namespace drennik::asio_platform
