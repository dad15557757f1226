#include "service/tcp_client_svc.h"

namespace drennik {

void TCPClientSvc::ConnectSweep() {}
void TCPClientSvc::CloseConnections(bool) {}
void TCPClientSvc::wsClient_Connect(std::int16_t) {}
void TCPClientSvc::wsClient_Close(std::int16_t) {}
void TCPClientSvc::wsClient_Error(std::int16_t, std::int32_t, const std::string&) {}

}  // namespace drennik
