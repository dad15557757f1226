#include "service/tcp_client_svc.h"

#include <stdexcept>

namespace drennik {

TCPClientSvc::TCPClientSvc(const Platform& platform)
    : platform_(platform),
      board_(platform.clock, platform.process),
      wsClient_(platform.sockets, *this),
      store_(platform.files, platform.clock, *this),
      inlineSyncs_(platform.files),
      finalisation_(platform.files,
                    platform.fileSyncs != nullptr ? *platform.fileSyncs : inlineSyncs_,
                    platform.loop, platform.clock, *this),
      tmrConnectTCP_(platform.loop.createTimer([this] { tmrConnectTCP_Timer(); })),
      tmrFileTimer_(platform.loop.createTimer([this] { tmrFileTimer_Timer(); })) {}

TCPClientSvc::~TCPClientSvc() {
  // Their threads read board_, which goes with this object.
  closeStatusEndpoint();
  if (platform_.control != nullptr) platform_.control->stop();
  try {
    platform_.folderWatch.stop();
  } catch (...) {
    // The platform goes on; nothing of this object is called any more.
  }
}

void TCPClientSvc::wsClient_DataArrival(std::int16_t index, std::int32_t /*bytesTotal*/) {
  struct Arrival {
    std::vector<std::int16_t>& arrivals;
    Arrival(std::vector<std::int16_t>& a, std::int16_t index) : arrivals(a) {
      arrivals.push_back(index);
    }
    ~Arrival() { arrivals.pop_back(); }
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;
  } arrival(arrivals_, index);
  DataArrival(index);
  letGoOfUnclaimedFile(index);
}

void TCPClientSvc::letPendingEventsRun() {
  const ReportingLink none(*this, 0);
  platform_.loop.runPendingOnce();
}

LinkSlot& TCPClientSvc::slot(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= linkSlots_.size()) {
    throw std::out_of_range("Link index " + std::to_string(index) + " has no per-link state");
  }
  return linkSlots_[static_cast<std::size_t>(index)];
}

// The per-link state is made once every link is read, so a start that fails
// on a later link leaves links in the table that have none: they never
// connected nor opened a file, and the unload passes them over.
const std::vector<ClientSocket*>& TCPClientSvc::linksWithState() const {
  static const std::vector<ClientSocket*> kNoLinks;
  return linkSlots_.empty() ? kNoLinks : linkTable_.links();
}

}  // namespace drennik
