#include "links/chunk_reader.h"

#include <array>
#include <cstring>

namespace drennik {

namespace {

constexpr std::string_view kBareKeepAlive = "TEST_REQ";
// What a cut of the bare text leaves of a keep-alive request's frame.
constexpr std::string_view kKeepAliveFrame("\x00\x08", 2);
constexpr auto kNone = std::string_view::npos;

// How often a byte stands in ticket text: control bytes and those above
// 126 hardly ever, most punctuation seldom, letters, digits and the usual
// separators all the time.
int commonness(unsigned char c) {
  if (c < 32 || c > 126) return (c == '\r' || c == '\n' || c == '\t') ? 3 : 0;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ') {
    return 3;
  }
  if (std::strchr(".,:;-/+=()'\"", c) != nullptr) return 2;
  return 1;
}

// The first place of one byte at or after a position, remembered: most
// searches ask again for a position before the place last found.
struct Memo {
  std::size_t from = kNone;  // no search yet
  std::size_t at = kNone;

  std::size_t next(std::string_view text, unsigned char byte, std::size_t position) {
    if (from != kNone && position >= from && (at == kNone || position <= at)) return at;
    from = position;
    const void* found = position < text.size()
                            ? std::memchr(text.data() + position, byte, text.size() - position)
                            : nullptr;
    at = found == nullptr ? kNone
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    return at;
  }
};

// Whether the text holds one of `bytes`: one memchr a byte, the fastest pass
// over memory the C library has (vector instructions of the machine it runs
// on); in ticket text none of them finds anything, and each runs through.
bool holdsAnyOf(std::string_view text, const unsigned char* bytes, std::size_t count) {
  for (std::size_t byte = 0; byte < count; ++byte) {
    if (std::memchr(text.data(), bytes[byte], text.size()) != nullptr) return true;
  }
  return false;
}

// A leftover of line ends and keep-alive frames without their text only is
// what framed control messages, not a ticket.
bool isControlResidue(std::string_view left) {
  while (!left.empty()) {
    if (left.front() == '\r' || left.front() == '\n') {
      left.remove_prefix(1);
    } else if (left.starts_with(kKeepAliveFrame)) {
      left.remove_prefix(kKeepAliveFrame.size());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The search state of one chunk.
struct ChunkReader::Scan {
  std::string_view text;
  std::array<Memo, 6> memos{};

  // The first place at or after `from` where `finder` stands wholly before
  // `end`.
  std::size_t find(const Finder& finder, std::size_t from, std::size_t end) {
    const std::size_t size = finder.bytes.size();
    if (size == 0) return kNone;
    const auto probe = static_cast<unsigned char>(finder.bytes[finder.probeAt]);
    for (std::size_t start = from; start + size <= end;) {
      const std::size_t at = memos[finder.memo].next(text, probe, start + finder.probeAt);
      if (at == kNone) return kNone;
      start = at - finder.probeAt;
      if (start + size > end) return kNone;
      if (std::memcmp(text.data() + start, finder.bytes.data(), size) == 0) return start;
      ++start;
    }
    return kNone;
  }
};

ChunkReader::Finder ChunkReader::finderOf(std::string_view bytes) {
  Finder finder{bytes};
  if (bytes.empty()) return finder;
  for (std::size_t at = 1; at < bytes.size(); ++at) {
    if (commonness(static_cast<unsigned char>(bytes[at])) <
        commonness(static_cast<unsigned char>(bytes[finder.probeAt]))) {
      finder.probeAt = at;
    }
  }
  const auto probe = static_cast<unsigned char>(bytes[finder.probeAt]);
  std::size_t memo = 0;
  while (memo < memos_ && memoBytes_[memo] != probe) ++memo;
  if (memo == memos_) memoBytes_[memos_++] = probe;
  finder.memo = memo;
  return finder;
}

ChunkReader::ChunkReader(const CommandTable& commands)
    : cuts_{finderOf(commands["INIT_RSP"]), finderOf(commands["TEST_REQ"]),
            finderOf(kBareKeepAlive)},
      proceed_(finderOf(commands["OnConnect_Response1"])),
      busy_{finderOf(commands["OnConnect_Response2"]), finderOf(commands["OnConnect_Response3"])} {}

// Calls onPiece(begin, end) for each piece the cuts leave, in order; looks
// for busy and proceed answers in them when `answers` says so.
template <typename OnPiece>
ChunkControl ChunkReader::scan(std::string_view chunk, bool answers, OnPiece&& onPiece) const {
  Scan search{chunk};
  ChunkControl control;
  bool busy = answers && (chunk == "S" || chunk == "U");
  bool proceeds = answers && chunk == "P";
  const auto takePiece = [&](std::size_t begin, std::size_t end) {
    if (!answers) {
      onPiece(begin, end);
      return;
    }
    for (const Finder& answer : busy_) {
      busy = busy || search.find(answer, begin, end) != kNone;
    }
    // A busy answer stands for the whole chunk, whatever else it holds.
    proceeds = proceeds || (!busy && search.find(proceed_, begin, end) != kNone);
    onPiece(begin, end);
  };

  // Most chunks hold no probe byte of any command, and so none of them:
  // one pass over the bytes says so.
  if (!holdsAnyOf(chunk, memoBytes_.data(), memos_)) {
    onPiece(0, chunk.size());
    if (busy) control.answer = PbxAnswer::kBusy;
    if (proceeds) control.answer = PbxAnswer::kProceed;
    return control;
  }
  // One pass: the next place of each cut is looked up again only once a cut
  // has passed it.
  std::array<std::size_t, 3> next{};
  for (std::size_t cut = 0; cut < cuts_.size(); ++cut) {
    next[cut] = search.find(cuts_[cut], 0, chunk.size());
  }
  std::size_t from = 0;
  for (;;) {
    std::size_t pick = cuts_.size();
    for (std::size_t cut = 0; cut < cuts_.size(); ++cut) {
      if (next[cut] == kNone) continue;
      // Leftmost; of two at one place, the longer.
      if (pick == cuts_.size() || next[cut] < next[pick] ||
          (next[cut] == next[pick] && cuts_[cut].bytes.size() > cuts_[pick].bytes.size())) {
        pick = cut;
      }
    }
    if (pick == cuts_.size()) break;
    takePiece(from, next[pick]);
    from = next[pick] + cuts_[pick].bytes.size();
    (pick == 0 ? control.initRsp : control.keepAlive) = true;
    for (std::size_t cut = 0; cut < cuts_.size(); ++cut) {
      if (next[cut] != kNone && next[cut] < from) {
        next[cut] = search.find(cuts_[cut], from, chunk.size());
      }
    }
  }
  takePiece(from, chunk.size());

  if (busy) {
    control.answer = PbxAnswer::kBusy;
  } else if (proceeds) {
    control.answer = PbxAnswer::kProceed;
  }
  return control;
}

ChunkControl ChunkReader::cutInPlace(char* data, std::size_t& size) const {
  ChunkControl control;
  // The pieces a cut leaves join into new bytes, which may hold a control
  // message again: cut until a pass finds none. Answers are looked for in
  // the first pass only, since bytes that meet across a cut are no answer.
  for (bool first = true;; first = false) {
    std::size_t kept = 0;
    const ChunkControl pass = scan({data, size}, first, [&](std::size_t begin, std::size_t end) {
      if (begin != kept && end > begin) std::memmove(data + kept, data + begin, end - begin);
      kept += end - begin;
    });
    size = kept;
    if (first) control.answer = pass.answer;
    if (!pass.initRsp && !pass.keepAlive) break;
    control.initRsp = control.initRsp || pass.initRsp;
    control.keepAlive = control.keepAlive || pass.keepAlive;
  }
  if ((control.initRsp || control.keepAlive) && isControlResidue({data, size})) size = 0;
  return control;
}

ChunkReading ChunkReader::read(std::string_view chunk) const {
  ChunkReading reading;
  reading.tickets.assign(chunk);
  std::size_t size = reading.tickets.size();
  static_cast<ChunkControl&>(reading) = cutInPlace(reading.tickets.data(), size);
  reading.tickets.resize(size);
  return reading;
}

ChunkControl ChunkReader::readInPlace(ChunkBuffer& chunk) const {
  std::size_t size = chunk.size();
  const ChunkControl control = cutInPlace(chunk.data(), size);
  chunk.resize(size);
  return control;
}

ChunkReading readChunk(const ByteString& chunk, const CommandTable& commands) {
  return ChunkReader(commands).read(chunk);
}

}  // namespace drennik
