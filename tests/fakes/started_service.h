#pragma once

#include <memory>
#include <string>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"

namespace drennik::fakes {

// A service object on the fake platform, loaded in debug mode from `ini`
// (the start sequence has run). Timers are ticked by hand.
struct StartedService {
  explicit StartedService(const std::string& ini, const std::string& arguments = "--debug") {
    fake.writeIni(ini);
    fake.process.arguments = arguments;
    svc = std::make_unique<TCPClientSvc>(fake.view());
    fake.loop.mustNotYield = [this] { return svc && svc->ticketStore().storing(); };
    svc->Form_Load();
  }

  FakeTimer& connectTimer() { return *fake.loop.timers.at(0); }
  FakeTimer& fileTimer() { return *fake.loop.timers.at(1); }
  FakeSocket& link(std::int16_t index) { return fake.sockets.at(index); }
  // Entries written to the event log since start, start-up event included.
  const std::vector<EventLogEntry>& entries() const { return fake.serviceControl.entries; }

  FakePlatform fake;
  std::unique_ptr<TCPClientSvc> svc;
};

}  // namespace drennik::fakes
