#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/events.h"

namespace drennik::asio_platform {

// The socket events of the elements under test, as lines of a log, with
// hooks that the tests set: on a connect, on any chunk, on a chunk of one
// link.
struct RecordedSocketEvents : SocketEvents {
  void wsClient_Connect(std::int16_t index) override {
    log.push_back("connect " + std::to_string(index));
    if (onConnect) onConnect();
  }
  void wsClient_Close(std::int16_t index) override {
    log.push_back("close " + std::to_string(index));
  }
  void wsClient_Error(std::int16_t index, std::int32_t number,
                      const std::string& description) override {
    log.push_back("error " + std::to_string(index));
    errorNumber = number;
    errorText = description;
  }
  void wsClient_DataArrival(std::int16_t index, std::int32_t) override {
    log.push_back("data " + std::to_string(index));
    if (onData) onData();
    if (const auto hook = onDataOf.find(index); hook != onDataOf.end()) hook->second();
  }

  void dataWaiting(std::int16_t index) override {
    log.push_back("waiting " + std::to_string(index));
    if (onWaiting) onWaiting(index);
  }

  std::vector<std::string> log;
  std::function<void()> onConnect;
  std::function<void()> onData;
  std::function<void(std::int16_t)> onWaiting;
  std::map<std::int16_t, std::function<void()>> onDataOf;
  std::int32_t errorNumber = 0;
  std::string errorText;
};

}  // namespace drennik::asio_platform
