#pragma once

// The storage of ticket records. A record is on disk when store() returns,
// or it is the one chunk its link holds in memory while the link's reading
// is paused: the PBX is the safer buffer, so nothing more is taken from it
// until that chunk is written.
//
//   a write fails for want of space ----> the reserve shrinks by what the
//        |                                 record needs and it is written;
//        |                                 every link pauses (the PBXs keep
//        |                                 their tickets) until the disk has
//        |                                 room for the whole reserve again
//   any other failure, or no reserve ---> the link holds the chunk, pauses,
//                                          and writes it again every tick
//
// The reserve is a file of really allocated blocks in the data folder whose
// name no working or final file can have.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_string.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace drennik {

inline constexpr const char* kReserveFileName = ".drennik.reserve";
// The reserve gives up space in steps of this size.
inline constexpr std::uint64_t kReserveStep = std::uint64_t{1} << 20;
// Reading resumes once the disk has room for the whole reserve and this.
inline constexpr std::uint64_t kRoomMargin = std::uint64_t{16} << 20;

// What the store needs of the service: the links' files, their reading and
// the reports.
class StoreHost {
 public:
  virtual ~StoreHost() = default;
  // Writes one record to the link's working file, opening one when none is
  // open. Throws on failure: NoSpaceError for want of space.
  virtual void writeRecord(std::int16_t index, std::string_view record) = 0;
  // The path of the working file the link wrote to last, for reports.
  virtual std::string workingFileOf(std::int16_t index) const = 0;
  // Stops or resumes reading from the link's PBX.
  virtual void pauseReading(std::int16_t index, bool paused) = 0;
  // One entry to the event log and the log file, about link `link` (0:
  // about no link). Never throws.
  virtual void report(std::int32_t type, std::int32_t id, const std::vector<std::string>& lines,
                      std::int16_t link) = 0;
};

class TicketStore {
 public:
  TicketStore(FileSystem& files, const Clock& clock, StoreHost& host)
      : files_(files), clock_(clock), host_(host) {}

  // At the start, once the data folder exists: the links, and the reserve
  // made (or given back when `reserveBytes` is 0). A reserve that cannot be
  // made is reported, and made later once the disk has room.
  void setUp(const std::string& dataFolder, const std::vector<std::int16_t>& links,
             std::uint64_t reserveBytes);

  // Stores one record of a link: the chunk the link holds first, then this
  // one. Never throws: a record that cannot be written is held.
  void store(std::int16_t index, std::string_view record);

  // Every second: the held chunks are written again, the reserve grown back
  // once the disk has room, and reading resumed where nothing holds it.
  void onTick();

  // The service stops: a full disk no longer pauses reading, since what the
  // kernel holds for a link is lost with its connection; the reserve takes
  // it. A link that holds a chunk still reads nothing.
  void beginStopping();

  // At shutdown, the last try, with what is left of the reserve; what still
  // cannot be written is reported as lost.
  void atShutdown();

  // The ticket steps never yield to other events: a nested pass of the loop
  // could run another chunk of the same link between a chunk's filter and
  // its write, and the file would no longer keep the order of the stream.
  // While one of these is alive a ticket is being stored; store() opens one
  // itself, and the service around the steps that come before it.
  class Storing {
   public:
    explicit Storing(TicketStore& store) : store_(store) { ++store_.storing_; }
    ~Storing() { --store_.storing_; }
    Storing(const Storing&) = delete;
    Storing& operator=(const Storing&) = delete;

   private:
    TicketStore& store_;
  };
  // True while a ticket is being stored.
  bool storing() const { return storing_ > 0; }

  // Whether the link holds a chunk it could not write.
  bool holds(std::int16_t index) const;
  // The bytes the link holds in memory.
  std::uint64_t heldBytesOf(std::int16_t index) const;
  // The bytes held in memory by all links together.
  std::uint64_t heldBytes() const { return heldBytes_; }
  // The reserve's size as set, and what is left of it.
  std::uint64_t reserveSize() const { return reserveSize_; }
  std::uint64_t reserveLeft() const { return reserveLeft_; }
  // True while the reserve is in use and every link's reading is paused.
  bool spaceLow() const { return spaceLow_; }
  // Since when (Unix time) the reserve is in use; 0 while it is not.
  std::int64_t spaceLowSince() const { return spaceLowSince_; }

 private:
  struct Held {
    std::deque<ByteString> records;
    std::uint64_t bytes = 0;
    std::uint64_t sinceBegun = 0;  // every byte held in this episode
    std::int64_t ticks = 0;        // seconds held
    std::string lastFailure;
  };

  Held* heldOf(std::int16_t index);
  const Held* heldOf(std::int16_t index) const;
  // Writes the record, into the reserve's room when the disk is full.
  // Returns the failure's description, empty when it is on disk.
  std::string write(std::int16_t index, std::string_view record);
  // Gives up at least `bytes` of the reserve; false when none is left.
  bool giveUpReserve(std::uint64_t bytes);
  void hold(std::int16_t index, Held& held, std::string_view record, const std::string& failure);
  // Writes what the link holds, oldest first; true once nothing is held.
  bool writeHeld(std::int16_t index, Held& held);
  void growReserve();
  void updateReading(std::int16_t index);
  std::string reservePath() const { return dataFolder_ + kReserveFileName; }

  FileSystem& files_;
  const Clock& clock_;
  StoreHost& host_;
  std::string dataFolder_;
  std::vector<std::int16_t> links_;
  std::vector<Held> held_;  // by link index
  std::uint64_t heldBytes_ = 0;
  std::uint64_t reserveSize_ = 0;
  std::uint64_t reserveLeft_ = 0;
  bool spaceLow_ = false;
  std::int64_t spaceLowSince_ = 0;  // Unix time the reserve came into use; 0: not in use
  bool stopping_ = false;
  bool reserveFailureReported_ = false;
  int storing_ = 0;  // Storing scopes alive
};

}  // namespace drennik
