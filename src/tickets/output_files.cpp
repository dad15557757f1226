#include "service/tcp_client_svc.h"

namespace drennik {

void TCPClientSvc::CreateOutputFile(std::int16_t) {}
void TCPClientSvc::appendTicket(std::int16_t, const ByteString&) {}
void TCPClientSvc::CloseFiles() {}
void TCPClientSvc::RenameFiles() {}

}  // namespace drennik
