#include "service/tcp_client_svc.h"

namespace drennik {

void TCPClientSvc::DataArrival(std::int16_t) {}

}  // namespace drennik
