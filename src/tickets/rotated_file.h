#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_system.h"

namespace drennik {

// A working file let go of at a rotation. Whether it still stands under its
// name is asked just before its close, on the thread that closes it: one
// look-up a file, which for tens of thousands of files would hold up the
// event thread. `lost` is read once the close is reported done.
class RotatedFile : public OutputFile {
 public:
  RotatedFile(std::unique_ptr<OutputFile> file, std::shared_ptr<bool> lost)
      : file_(std::move(file)), lost_(std::move(lost)) {}

  void write(std::string_view bytes) override { file_->write(bytes); }
  bool standsUnderItsName() override { return file_->standsUnderItsName(); }
  void close() override {
    try {
      *lost_ = !file_->standsUnderItsName();
    } catch (const std::exception&) {
      // Cannot tell (no access to the folder, say): taken as standing.
    }
    file_->close();
  }

 private:
  std::unique_ptr<OutputFile> file_;
  std::shared_ptr<bool> lost_;
};

// A file of a finalisation pass's first step, by name.
struct ClosedFile {
  std::string name;
  std::int16_t link = 0;
  std::shared_ptr<bool> lost;  // set by its close: it no longer stood under its name
};

}  // namespace drennik
