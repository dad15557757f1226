#include <exception>

#include "links/chunk_reader.h"
#include "service/hex_codec.h"
#include "service/tcp_client_svc.h"
#include "tickets/filter_ticket.h"

namespace drennik {

// One chunk, one classification. A chunk may carry INIT_RSP or keep-alive
// requests and tickets together (TCP joins what the PBX wrote close
// together): the control messages are answered and cut out, and what is
// left is stored. The chunk stays in the socket's buffer throughout: it is
// cut, filtered and written where it was read.
void TCPClientSvc::DataArrival(std::int16_t index) {
  const ReportingLink about(*this, index);
  try {
    ClientSocket& link = wsClient_[index];
    ChunkBuffer& chunk = link.getData();
    slot(index).active = true;
    // The peer's address is copied only for a trace or a report: not on the
    // path of every ticket.
    if (settings_.debug_mode) {
      WriteTrace(
          {"Received TCP Data (Hex) from " + link.peerAddress(), HexCodec::encode(chunk.view())});
    }

    const ChunkControl reading = chunkReader().readInPlace(chunk);
    switch (reading.answer) {
      case PbxAnswer::kBusy:
        ++slot(index).stats.busyAnswers;
        LogEvent(evt::kWarning, evt::kLinkTrouble,
                 {"PBX is busy, closing connection: " + link.peerAddress()});
        link.close();
        noteLinkState(link);
        letPendingEventsRun();
        return;
      case PbxAnswer::kProceed:
        if (settings_.debug_mode) WriteTrace({"Sending INIT_REQ to " + link.peerAddress()});
        link.send(sentCommand(initReq_, "INIT_REQ"));
        letPendingEventsRun();
        return;
      case PbxAnswer::kNone:
        break;
    }

    if (reading.initRsp && settings_.debug_mode)
      WriteTrace({"Received INIT_RSP from " + link.peerAddress()});
    if (reading.keepAlive) {
      if (settings_.debug_mode)
        WriteTrace({"Received TEST_REQ from " + link.peerAddress(), "Sending TEST_RSP"});
      link.send(sentCommand(testRsp_, "TEST_RSP"));
      ++slot(index).stats.keepAlives;
    }
    // A chunk with no control message is a ticket even when it filters to
    // nothing; one that was all control messages and their line ends or
    // frame stores nothing and opens no file.
    const bool cut = reading.initRsp || reading.keepAlive;
    if (!cut || !chunk.empty()) storeTicket(index, chunk);
    // The answer's yield comes last, after the tickets of the chunk are
    // stored, so that a rotation or a shutdown run in it never comes between
    // a chunk and its record.
    if (reading.keepAlive) letPendingEventsRun();
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "DataArrival");
  }
}

// The ticket steps. They never yield, so no rotation runs between opening
// the file and writing the record.
void TCPClientSvc::storeTicket(std::int16_t index, ChunkBuffer& chunk) {
  const TicketStore::Storing storing(store_);
  // While the link holds a chunk, its retry opens the file, and reports
  // nothing more per chunk.
  LinkSlot& link = slot(index);
  if (link.ahead == FileAhead::kUnclaimed) link.ahead = FileAhead::kNone;  // opened ahead for it
  if (!link.fileOpen && !store_.holds(index)) CreateOutputFile(index);
  chunk.resize(FilterTicketInPlace(chunk.data(), chunk.size(), settings_.eliminate_nonascii,
                                   settings_.eliminate_0));
  if (settings_.debug_mode) {
    WriteTrace({"Ticket received from " + wsClient_[index].peerAddress(),
                "Ticket data: ", ByteString(chunk.view())});
  }
  if (chunk.empty()) return;
  // The record is the chunk and CR LF: one write of the buffer in hand.
  chunk.append("\r\n");
  store_.store(index, chunk.view());
}

const ChunkReader& TCPClientSvc::chunkReader() {
  if (!chunkReader_) chunkReader_ = std::make_unique<ChunkReader>(commandTable_);
  return *chunkReader_;
}

// The table keeps its entries where they are once added (a later add
// replaces the bytes in place), so the reference stays good.
const ByteString& TCPClientSvc::sentCommand(const ByteString*& cached, const char* name) const {
  if (cached == nullptr) cached = &commandTable_[name];
  return *cached;
}

}  // namespace drennik
