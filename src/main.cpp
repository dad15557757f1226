// The drennik executable: the service object on the Asio event loop and the
// OS backend of this build.

#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>

#include "platform/asio/asio_event_loop.h"
#include "platform/asio/asio_event_thread.h"
#include "platform/asio/asio_socket.h"
#include "platform/native_platform.h"
#include "service/tcp_client_svc.h"

int main(int argc, char** argv) {
  using namespace drennik;
  prepareNativeProcess();
  try {
    asio::io_context io(1);
    asio_platform::AsioEventLoop loop(io);
    asio_platform::AsioSocketFactory sockets(io);
    asio_platform::AsioEventThread eventThread(io);
    const auto os = makeNativePlatform(eventThread, argc, argv, kServiceName, kDisplayName);
    TCPClientSvc service(os->view(sockets, loop));
    service.Form_Load();
    if (service.loaded()) loop.run();
    return service.exitCode();
  } catch (const std::exception& failure) {
    // Only the set-up above can get here; the service reports its own failures.
    std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "drennik", failure.what());
  }
  return 1;
}
