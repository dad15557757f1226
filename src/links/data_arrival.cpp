#include <exception>

#include "links/chunk_classifier.h"
#include "service/hex_codec.h"
#include "service/tcp_client_svc.h"
#include "tickets/filter_ticket.h"

namespace drennik {

// One chunk, one classification. A chunk classed as INIT_RSP or keep-alive
// may carry tickets too (TCP joins what the PBX wrote close together): the
// control messages are answered and cut out, and what is left is stored.
void TCPClientSvc::DataArrival(std::int16_t index) {
  try {
    ClientSocket& link = wsClient_[index];
    const ByteString chunk = link.getData();
    slot(index).active = true;
    const std::string peer = link.peerAddress();
    if (settings_.debug_mode) {
      WriteTrace({"Received TCP Data (Hex) from " + peer, HexCodec::encode(chunk)});
    }

    switch (classifyChunk(chunk, commandTable_)) {
      case ChunkClass::kBusy:
        LogEvent(evt::kWarning, evt::kLinkTrouble, {"PBX is busy, closing connection: " + peer});
        link.close();
        platform_.loop.runPendingOnce();
        return;
      case ChunkClass::kProceed:
        if (settings_.debug_mode) WriteTrace({"Sending INIT_REQ to " + peer});
        link.send(commandTable_["INIT_REQ"]);
        platform_.loop.runPendingOnce();
        return;
      case ChunkClass::kTicket:
        storeTicket(index, chunk, peer);
        return;
      case ChunkClass::kInitRsp:
      case ChunkClass::kKeepAlive:
        break;
    }

    ByteString rest = chunk;
    bool keepAliveAnswered = false;
    bool removed = true;
    while (removed && !rest.empty()) {
      switch (classifyControl(rest, commandTable_)) {
        case ChunkClass::kInitRsp:
          if (settings_.debug_mode) WriteTrace({"Received INIT_RSP from " + peer});
          removed = removeAll(rest, commandTable_["INIT_RSP"]);
          break;
        case ChunkClass::kKeepAlive:
          if (!keepAliveAnswered) {
            if (settings_.debug_mode) {
              WriteTrace({"Received TEST_REQ from " + peer, "Sending TEST_RSP"});
            }
            link.send(commandTable_["TEST_RSP"]);
            keepAliveAnswered = true;
          }
          removed = removeAll(rest, commandTable_["TEST_REQ"]);
          removed = removeAll(rest, "TEST_REQ") || removed;
          break;
        default:
          storeTicket(index, rest, peer);
          rest.clear();
          break;
      }
      // An empty configured command matches every chunk and removes nothing:
      // what is left is control traffic by that command's test.
    }
    // The answer's yield comes last, after the tickets of the chunk are
    // stored, so that a rotation or a shutdown run in it never comes between
    // a chunk and its record.
    if (keepAliveAnswered) platform_.loop.runPendingOnce();
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "DataArrival");
  }
}

// The ticket steps. They never yield, so no rotation runs between opening
// the file and writing the record.
void TCPClientSvc::storeTicket(std::int16_t index, const ByteString& chunk,
                               const std::string& peer) {
  if (!slot(index).fileOpen) CreateOutputFile(index);
  const ByteString filtered =
      FilterTicket(chunk, settings_.eliminate_nonascii, settings_.eliminate_0);
  if (settings_.debug_mode) {
    WriteTrace({"Ticket received from " + peer, "Ticket data: ", filtered});
  }
  appendTicket(index, filtered);
}

}  // namespace drennik
