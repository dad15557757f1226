#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pbxsim {

// Bytes on the wire; a character stands for one byte.
using Bytes = std::string;

// The byte strings of the exchange. The PBX sends proceed, busy, INIT_RSP and
// TEST_REQ; it looks for OnConnect, INIT_REQ and TEST_RSP in what it receives.
struct Commands {
  Bytes onConnect{"\x00\x01\x53", 3};
  Bytes proceed{"\x00\x01\x50", 3};
  Bytes busy{"\x00\x01\x55", 3};
  Bytes initReq{"\x00\x02\x00\x00", 4};
  Bytes initRsp{"\x00\x03\x01\x00\x01", 5};
  Bytes testReq{"\x00\x08TEST_REQ", 10};
  Bytes testRsp{"\x00\x08TEST_RSP", 10};
};

enum class Answer { proceed, busy, busyThenProceed };
enum class TicketBytes { ascii, mixed };
// What a PBX does when the collector ends its stream (half-closes).
enum class EndOfStream { close, keepSending };

struct Options {
  std::uint16_t port = 0;  // first port; 0 gives every PBX an ephemeral one
  unsigned count = 1;
  Answer answer = Answer::proceed;
  bool silent = false;
  std::uint64_t tickets = 0;  // per PBX over all its connections; 0 = no limit
  double rate = 1.0;          // tickets per second per connection; 0 = no pause
  std::size_t ticketSize = 80;
  TicketBytes ticketBytes = TicketBytes::ascii;
  std::string ticketFile;
  bool ticketFileNotation = false;
  double keepalivePeriod = 0.0;  // seconds; 0 = no keep-alives
  std::uint64_t dropAfter = 0;   // tickets per connection; 0 = never drop
  bool combineKeepalive = false;
  bool split = false;
  double splitPause = 0.05;  // seconds
  std::string recordDir;
  std::string portsFile;
  bool spreadPhase = false;      // PBXs send out of step with each other
  bool spreadAddresses = false;  // PBX N on its own loopback address
  unsigned addressOffset = 0;    // PBX N takes the address of PBX N+offset
  double duration = 0.0;         // seconds; 0 = until a signal
  bool waitHandshake = true;
  EndOfStream endOfStream = EndOfStream::close;
  // After the handshake, the bytes of this file once per connection, as fast
  // as the peer takes them, instead of tickets; then the connection closes.
  std::string sendFile;
  unsigned threads = 1;  // the PBXs are spread over this many threads
  Commands commands;
};

// A mistake on the command line; main prints it with a hint to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Returns no value when --help
// was asked for. Throws UsageError on anything it cannot accept.
std::optional<Options> parseOptions(const std::vector<std::string_view>& args);

// The text printed by --help.
std::string usageText();

// Decodes hex pieces and "quoted" literal pieces, hex first: 0008"TEST_REQ".
// Hex pieces take two digits per byte, either case, blanks between bytes.
// Throws std::invalid_argument with a description of the fault.
Bytes decodeNotation(std::string_view text);

// Upper-case hex, two digits per byte, no separators.
std::string toHex(std::string_view bytes);

}  // namespace pbxsim
