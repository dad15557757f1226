#include "service/tcp_client_svc.h"

namespace drennik {

void TCPClientSvc::oSVC_Start(bool&) {}
void TCPClientSvc::runStartSequence() {}
std::string TCPClientSvc::iniPath() const { return {}; }

}  // namespace drennik
