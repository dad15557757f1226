#include "tickets/ticket_store.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "reporting/event_ids.h"

namespace drennik {

void TicketStore::setUp(const std::string& dataFolder, const std::vector<std::int16_t>& links,
                        std::uint64_t reserveBytes) {
  dataFolder_ = dataFolder;
  links_ = links;
  std::int16_t highest = 0;
  for (const std::int16_t index : links_) highest = std::max(highest, index);
  held_.assign(static_cast<std::size_t>(highest) + 1, Held{});
  reserveSize_ = reserveBytes;
  reserveLeft_ = 0;
  if (reserveSize_ == 0) {
    // A reserve left by a run that kept one would keep its space for ever.
    try {
      files_.fileSize(reservePath());
      files_.deleteFile(reservePath());
    } catch (const std::exception&) {
      // None there, or it goes with the next start that can delete it.
    }
    return;
  }
  try {
    files_.allocateFile(reservePath(), reserveSize_);
    reserveLeft_ = reserveSize_;
  } catch (const std::exception& failure) {
    // What an earlier run left of it still counts.
    try {
      reserveLeft_ = std::min(files_.fileSize(reservePath()), reserveSize_);
    } catch (const std::exception&) {
    }
    reserveFailureReported_ = true;
    host_.report(evt::kWarning, evt::kFailure,
                 {failure.what(),
                  "The disk reserve has " + std::to_string(reserveLeft_) + " of its " +
                      std::to_string(reserveSize_) +
                      " bytes; it is made whole once the disk has room. Until then a full disk "
                      "pauses the links sooner."},
                 0);
  }
}

void TicketStore::store(std::int16_t index, std::string_view record) {
  const Storing storing(*this);
  if (index < 0 || static_cast<std::size_t>(index) >= held_.size()) {
    throw std::out_of_range("Link index " + std::to_string(index) + " has no ticket store");
  }
  // What the link holds goes first: the file keeps the order of the stream.
  // While no link holds anything (every record has its CR LF, so held
  // records are held bytes), the link's held state (one more cache line a
  // chunk, among thousands of links) is not looked at.
  if (heldBytes_ > 0) {
    Held& held = held_[static_cast<std::size_t>(index)];
    if (!held.records.empty() && !writeHeld(index, held)) {
      hold(index, held, record, held.lastFailure);
      return;
    }
  }
  const std::string failure = write(index, record);
  if (!failure.empty()) hold(index, held_[static_cast<std::size_t>(index)], record, failure);
}

std::string TicketStore::write(std::int16_t index, std::string_view record) {
  bool reserveUsed = false;
  std::string failure;
  for (;;) {
    try {
      host_.writeRecord(index, record);
      break;
    } catch (const NoSpaceError& noSpace) {
      if (!giveUpReserve(record.size())) {
        failure = noSpace.what();
        break;
      }
      reserveUsed = true;
    } catch (const std::exception& other) {
      failure = other.what();
      break;
    }
  }
  if (reserveUsed && !spaceLow_) {
    // From here on the PBXs keep their tickets: each link stops after the
    // chunk in hand.
    spaceLow_ = true;
    spaceLowSince_ = clock_.unixNow();
    for (const std::int16_t link : links_) updateReading(link);
    std::string free = "unknown";
    try {
      free = std::to_string(files_.freeSpace(dataFolder_));
    } catch (const std::exception&) {
    }
    host_.report(evt::kError, evt::kFailure,
                 {"The disk of " + dataFolder_ + " is full (" + free +
                      " bytes free): tickets are written into the disk reserve, which has " +
                      std::to_string(reserveLeft_) + " bytes left.",
                  "Every link stops reading from its PBX, which keeps its tickets, until the "
                  "disk has room for the whole reserve again."},
                 0);
  }
  return failure;
}

bool TicketStore::giveUpReserve(std::uint64_t bytes) {
  if (reserveLeft_ == 0) return false;
  const std::uint64_t steps = std::max<std::uint64_t>(1, (bytes + kReserveStep - 1) / kReserveStep);
  const std::uint64_t give = std::min(reserveLeft_, steps * kReserveStep);
  try {
    files_.allocateFile(reservePath(), reserveLeft_ - give);
  } catch (const std::exception&) {
    // A reserve that cannot be cut back frees nothing; the record is held.
    return false;
  }
  reserveLeft_ -= give;
  return true;
}

// One entry when the link begins to hold; none for the later failures of
// the same chunk.
void TicketStore::hold(std::int16_t index, Held& held, std::string_view record,
                       const std::string& failure) {
  if (held.records.empty()) {
    host_.report(evt::kError, evt::kFailure,
                 {failure, "Link " + std::to_string(index) +
                               " holds the chunk of tickets in hand and stops reading from its "
                               "PBX, which keeps the rest, until the chunk is written; it is "
                               "tried again every second."},
                 index);
  }
  held.lastFailure = failure;
  held.records.emplace_back(record);
  held.bytes += record.size();
  held.sinceBegun += record.size();
  heldBytes_ += record.size();
  updateReading(index);
}

bool TicketStore::writeHeld(std::int16_t index, Held& held) {
  while (!held.records.empty()) {
    const std::string failure = write(index, held.records.front());
    if (!failure.empty()) {
      held.lastFailure = failure;
      return false;
    }
    held.bytes -= held.records.front().size();
    heldBytes_ -= held.records.front().size();
    held.records.pop_front();
  }
  host_.report(evt::kSuccess, evt::kNormal,
               {"Link " + std::to_string(index) + ": the " + std::to_string(held.sinceBegun) +
                " bytes of tickets held for " + std::to_string(held.ticks) + " s are written to " +
                host_.workingFileOf(index) + "; none was lost."},
               index);
  held = Held{};
  updateReading(index);
  return true;
}

void TicketStore::onTick() {
  if (heldBytes_ > 0) {
    for (const std::int16_t index : links_) {
      Held& held = *heldOf(index);
      if (held.records.empty()) continue;
      ++held.ticks;
      writeHeld(index, held);
    }
  }
  // Only while the reserve is short: a whole one costs no call a tick.
  if (reserveLeft_ < reserveSize_) growReserve();
}

void TicketStore::growReserve() {
  std::uint64_t free = 0;
  try {
    free = files_.freeSpace(dataFolder_);
  } catch (const std::exception&) {
    return;
  }
  if (free < reserveSize_ - reserveLeft_ + kRoomMargin) return;
  try {
    files_.allocateFile(reservePath(), reserveSize_);
  } catch (const std::exception& failure) {
    if (!reserveFailureReported_) {
      reserveFailureReported_ = true;
      host_.report(evt::kWarning, evt::kFailure, {failure.what()}, 0);
    }
    return;
  }
  reserveLeft_ = reserveSize_;
  reserveFailureReported_ = false;
  if (!spaceLow_) return;
  spaceLow_ = false;
  spaceLowSince_ = 0;
  for (const std::int16_t link : links_) updateReading(link);
  host_.report(evt::kSuccess, evt::kNormal,
               {"The disk of " + dataFolder_ + " has room again (" + std::to_string(free) +
                    " bytes free): the disk reserve is whole again (" +
                    std::to_string(reserveSize_) + " bytes).",
                "Every link reads from its PBX again."},
               0);
}

void TicketStore::beginStopping() {
  stopping_ = true;
  for (const std::int16_t link : links_) updateReading(link);
}

void TicketStore::atShutdown() {
  if (heldBytes_ == 0) return;
  for (const std::int16_t index : links_) {
    Held& held = *heldOf(index);
    if (held.records.empty() || writeHeld(index, held)) continue;
    host_.report(evt::kError, evt::kFailure,
                 {"Link " + std::to_string(index) + ": " + std::to_string(held.bytes) +
                      " bytes of tickets could not be written before the shutdown and are lost.",
                  "Last failure: " + held.lastFailure},
                 index);
    heldBytes_ -= held.bytes;
    held = Held{};
  }
}

std::uint64_t TicketStore::heldBytesOf(std::int16_t index) const {
  const Held* held = heldOf(index);
  return held == nullptr ? 0 : held->bytes;
}

bool TicketStore::holds(std::int16_t index) const {
  const Held* held = heldOf(index);
  return held != nullptr && !held->records.empty();
}

// A link reads unless it holds a chunk, or the disk is full; while the
// service stops, a full disk no longer pauses: what the kernel holds would
// be lost with the connection, and the reserve takes it.
void TicketStore::updateReading(std::int16_t index) {
  host_.pauseReading(index, holds(index) || (spaceLow_ && !stopping_));
}

TicketStore::Held* TicketStore::heldOf(std::int16_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= held_.size()) return nullptr;
  return &held_[static_cast<std::size_t>(index)];
}

const TicketStore::Held* TicketStore::heldOf(std::int16_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= held_.size()) return nullptr;
  return &held_[static_cast<std::size_t>(index)];
}

}  // namespace drennik
