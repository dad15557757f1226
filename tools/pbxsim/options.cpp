/*
 * Turns the words of the command line into one Options value, or into a UsageError that says which
 * option is at fault. parseOptions walks the words once from left to right and passes values
 * through small parsers that check text and range; combinations of options are checked after the
 * walk, so their order on the command line does not matter there. Command strings go through
 * decodeNotation, which cuts them at the quotation marks, and its std::invalid_argument is turned
 * into a UsageError on the way. No state survives a call, and a repeated option overwrites its
 * earlier value.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pbxsim {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; 'b' gives 'b' - 'a' + 10 = 11.
// Callers must test for -1 before using the result.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes of one unquoted piece to out. high holds the first digit of a byte until its
// second arrives, and -1 between bytes. An empty piece appends nothing, which decodeNotation needs
// for text that begins or ends with a quotation mark. When it throws, the bytes decoded so far
// stay in out.
void appendHex(std::string_view piece, Bytes& out) {
  int high = -1;
  for (char c : piece) {
    // Blanks are skipped between whole bytes only: "00 01" gives two bytes, while "0 001" stops
    // here with the first 0 still waiting for its partner.
    if (c == ' ' || c == '\t') {
      if (high >= 0)
        throw std::invalid_argument("a blank splits the byte in hex piece '" + std::string(piece) +
                                    "'");
      continue;
    }
    const int digit = hexDigit(c);
    if (digit < 0)
      throw std::invalid_argument("'" + std::string(1, c) + "' is no hex digit in '" +
                                  std::string(piece) + "'");
    if (high < 0) {
      high = digit;
    } else {
      // A5 gives 10 * 16 + 5 = 165. Where char is signed the cast makes it negative, but the bits,
      // and so the byte sent, are the same.
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  // A digit still waiting at the end means an odd count, as the 5 in "015".
  if (high >= 0)
    throw std::invalid_argument("odd number of hex digits in '" + std::string(piece) + "'");
}

// Reads a whole number of type T and checks it against low and high, both included.
// std::from_chars skips no blanks and takes no plus sign, nor a minus sign for an unsigned T, so "
// 5", "+5" and "-1" are refused for the unsigned types used here. A number too large for T comes
// back as an error instead of wrapping round.
template <typename T>
T parseWhole(std::string_view name, std::string_view text, T low, T high) {
  T value{};
  // The end pointer must reach the end of the text; without that test "80x" would pass as 80.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError(std::string(name) + ": expected a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", got '" + std::string(text) + "'");
  }
  return value;
}

// Reads a number from 0 to 1e9, fractions and exponents included, for rates and times in seconds.
// The upper bound keeps a time in seconds within a 64-bit count of nanoseconds, which ends near
// 9.2e9 seconds.
double parseNonNegative(std::string_view name, std::string_view text) {
  // std::from_chars for double is missing from some standard libraries still
  // in use, so go through stod and check that it used the whole text.
  std::size_t used = 0;
  double value = -1;
  try {
    // stod throws on text that is no number or is out of range for a double; used = 0 then marks
    // the failure for the test below.
    value = std::stod(std::string(text), &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // "1.5s" uses 3 of its 4 characters and is refused. stod also accepts "nan" and "inf"; isfinite
  // is needed because a NaN would pass both comparisons.
  if (used == 0 || used != text.size() || !std::isfinite(value) || value < 0 || value > 1e9) {
    throw UsageError(std::string(name) + ": expected a number not below 0, got '" +
                     std::string(text) + "'");
  }
  return value;
}

// Decodes a command option's value and puts the option's name in front of the decoder's message.
// Text such as "" in quotation marks, or blanks alone, decodes without an error to no bytes, so
// emptiness is tested on the result.
Bytes parseCommand(std::string_view name, std::string_view text) {
  Bytes bytes;
  try {
    bytes = decodeNotation(text);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string(name) + ": " + e.what());
  }
  // An empty string would match everywhere in the received stream and send
  // nothing, which no exchange needs.
  if (bytes.empty()) throw UsageError(std::string(name) + ": must give at least one byte");
  return bytes;
}

}  // namespace

// Cuts the text at each quotation mark; the pieces are hex and literal by turns, starting with
// hex. 0008"TEST_REQ" gives the hex piece 0008, the literal TEST_REQ and an empty hex piece after
// the last mark: 2 + 8 = 10 bytes. A literal cannot hold a quotation mark, which has to be written
// as hex 22 between two literals.
Bytes decodeNotation(std::string_view text) {
  if (text.empty()) throw std::invalid_argument("empty value");
  Bytes out;
  bool literal = false;
  std::size_t start = 0;
  // i runs one past the last character, so the end of the text closes the last piece just as a
  // quotation mark would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '"') continue;
    const std::string_view piece = text.substr(start, i - start);
    if (literal) {
      out.append(piece);
    } else {
      appendHex(piece, out);
    }
    // Switches even after an empty piece, since the kind of a piece depends only on how many marks
    // came before it. The extra switch at the end of the text is why literal must be true after
    // the loop: plain 000153 is one hex piece and leaves it true.
    literal = !literal;
    start = i + 1;
  }
  // The walk ends after the last piece; a literal piece still open there
  // means a quote was never closed.
  if (!literal)
    throw std::invalid_argument("unclosed quotation marks in '" + std::string(text) + "'");
  return out;
}

// Used for the received bytes in the event record.
std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that the shift gives an index from 0 to 15: byte E9 gives 14
  // and 9. As a negative char it would index outside the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// Starts from the defaults in Options and changes what the words name. --help ends the walk at
// once, so later words go unread and the combination checks are skipped, but a mistake before it
// still throws.
std::optional<Options> parseOptions(const std::vector<std::string_view>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;
    // Only words with two leading dashes are split, and at the first '=', so --record=a=b gives
    // the value a=b.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Takes the value after '=' or else the next word, whatever that looks like: --record --split
    // makes "--split" the folder. It moves i past the word it takes, so call it once per option.
    // An empty value, as in --record=, counts as given.
    const auto value = [&]() -> std::string_view {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + ": needs a value");
      return args[++i];
    };
    // Refuses a value on a switch, so --silent=no is an error instead of turning silence on.
    const auto flag = [&]() {
      if (inlineValue) throw UsageError(std::string(name) + ": takes no value");
    };

    if (name == "--help" || name == "-h") {
      return std::nullopt;
    } else if (name == "--port") {
      o.port = parseWhole<std::uint16_t>(name, value(), 0, 65535);
    } else if (name == "--count") {
      o.count = parseWhole<unsigned>(name, value(), 1, 32767);
    } else if (name == "--answer") {
      // Kept in a variable because the error message needs the value again, and a second call to
      // value() would take another word.
      const auto v = value();
      if (v == "proceed") {
        o.answer = Answer::proceed;
      } else if (v == "busy") {
        o.answer = Answer::busy;
      } else if (v == "busy-then-proceed") {
        o.answer = Answer::busyThenProceed;
      } else {
        throw UsageError("--answer: expected proceed, busy or busy-then-proceed, got '" +
                         std::string(v) + "'");
      }
    } else if (name == "--end-of-stream") {
      const auto v = value();
      if (v == "close") {
        o.endOfStream = EndOfStream::close;
      } else if (v == "keep-sending") {
        o.endOfStream = EndOfStream::keepSending;
      } else {
        throw UsageError("--end-of-stream: expected close or keep-sending, got '" + std::string(v) +
                         "'");
      }
    } else if (name == "--silent") {
      flag();
      o.silent = true;
    } else if (name == "--tickets") {
      // The bounds are the whole range of the type, so only malformed or overflowing text is
      // refused.
      o.tickets =
          parseWhole<std::uint64_t>(name, value(), 0, std::numeric_limits<std::uint64_t>::max());
    } else if (name == "--rate") {
      o.rate = parseNonNegative(name, value());
    } else if (name == "--ticket-size") {
      o.ticketSize = parseWhole<std::size_t>(name, value(), 1, 1 << 20);
    } else if (name == "--ticket-bytes") {
      const auto v = value();
      if (v == "ascii") {
        o.ticketBytes = TicketBytes::ascii;
      } else if (v == "mixed") {
        o.ticketBytes = TicketBytes::mixed;
      } else {
        throw UsageError("--ticket-bytes: expected ascii or mixed, got '" + std::string(v) + "'");
      }
    } else if (name == "--send-file") {
      // Only the name is stored. The file is opened anew by each connection when its flow starts,
      // so an unreadable file closes that connection rather than ending the program.
      o.sendFile = value();
    } else if (name == "--threads") {
      o.threads = parseWhole<unsigned>(name, value(), 1, 256);
    } else if (name == "--ticket-file") {
      o.ticketFile = value();
    } else if (name == "--ticket-file-notation") {
      flag();
      // Whether --ticket-file is there too is checked after the loop, since it may come later on
      // the command line.
      o.ticketFileNotation = true;
    } else if (name == "--keepalive-period") {
      o.keepalivePeriod = parseNonNegative(name, value());
    } else if (name == "--drop-after") {
      o.dropAfter =
          parseWhole<std::uint64_t>(name, value(), 0, std::numeric_limits<std::uint64_t>::max());
    } else if (name == "--combine-keepalive") {
      flag();
      o.combineKeepalive = true;
    } else if (name == "--split") {
      flag();
      o.split = true;
    } else if (name == "--split-pause") {
      // Has an effect only with --split, because only the first half of a split ticket asks for
      // the pause.
      o.splitPause = parseNonNegative(name, value());
    } else if (name == "--record") {
      o.recordDir = value();
    } else if (name == "--ports-file") {
      o.portsFile = value();
    } else if (name == "--spread-addresses") {
      flag();
      o.spreadAddresses = true;
    } else if (name == "--spread-phase") {
      flag();
      o.spreadPhase = true;
    } else if (name == "--address-offset") {
      o.addressOffset = parseWhole<unsigned>(name, value(), 0, 60000);
    } else if (name == "--duration") {
      o.duration = parseNonNegative(name, value());
    } else if (name == "--wait-handshake") {
      flag();
      // This and the next option set the same field, so the later one on the command line wins.
      o.waitHandshake = true;
    } else if (name == "--no-wait-handshake") {
      flag();
      o.waitHandshake = false;
    } else if (name == "--onconnect") {
      // This value is searched for in the received bytes, as are those of --init-req and
      // --test-rsp; the other four commands are sent.
      o.commands.onConnect = parseCommand(name, value());
    } else if (name == "--proceed") {
      o.commands.proceed = parseCommand(name, value());
    } else if (name == "--busy") {
      o.commands.busy = parseCommand(name, value());
    } else if (name == "--init-req") {
      o.commands.initReq = parseCommand(name, value());
    } else if (name == "--init-rsp") {
      o.commands.initRsp = parseCommand(name, value());
    } else if (name == "--test-req") {
      o.commands.testReq = parseCommand(name, value());
    } else if (name == "--test-rsp") {
      o.commands.testRsp = parseCommand(name, value());
    } else {
      // Shows the word as typed, with any '=' part. Words that are no option end up here too, as
      // there are no positional arguments.
      throw UsageError("unknown option '" + std::string(args[i]) + "'");
    }
  }
  // The last port is P + N - 1: --port 65000 takes --count 536, which ends at 65535, but not 537.
  // The port list in run() relies on this when it narrows the sum to 16 bits. Port 0 is exempt, as
  // each PBX then gets its own from the system.
  if (o.port != 0 && o.port + o.count - 1 > 65535) {
    throw UsageError("--port " + std::to_string(o.port) + " with --count " +
                     std::to_string(o.count) + " runs past port 65535");
  }
  // Without a period no keep-alive ever falls due, so there would be nothing to combine with a
  // ticket.
  if (o.combineKeepalive && o.keepalivePeriod == 0) {
    throw UsageError("--combine-keepalive needs a --keepalive-period");
  }
  // A connection makes no tickets while it has a file to send, so options that choose, halve or
  // count tickets could not take effect.
  if (!o.sendFile.empty() && (!o.ticketFile.empty() || o.split || o.dropAfter != 0)) {
    throw UsageError(
        "--send-file takes the place of tickets: no --ticket-file, --split or "
        "--drop-after with it");
  }
  if (o.ticketFileNotation && o.ticketFile.empty()) {
    throw UsageError("--ticket-file-notation needs a --ticket-file");
  }
  return o;
}

std::string usageText() {
  // The raw string ends at the first closing parenthesis directly followed by a quotation mark, so
  // the text must not contain that pair. Defaults and limits are written out by hand here; a
  // change in Options, Commands or the bounds in parseOptions has to be repeated in this text.
  return R"(usage: pbxsim [options]

Plays one or more PBXs on loopback (127.0.0.1, or see --spread-addresses)
for the call-ticket collector, which connects as the TCP client. Per
connection:
  1. the collector sends OnConnect; the PBX answers proceed or busy;
  2. the collector sends INIT_REQ; the PBX answers INIT_RSP;
  3. the PBX sends tickets, and TEST_REQ every keep-alive period; it counts
     the TEST_RSP answers.
Messages from the collector are found by searching the received bytes, so
they may arrive split or together. One line per PBX goes to stdout once it
listens: "pbx N listening on ADDRESS:PORT". A summary goes to stderr at
exit, with the CPU time the simulator used. SIGINT and SIGTERM end the run.

Listening:
  --port P              first port; PBX N listens on P+N-1 (default 0: each
                        PBX gets an ephemeral port)
  --count N             number of PBXs, 1 to 32767 (default 1)
  --ports-file F        once all PBXs listen, write their ports to F, one per
                        line in PBX order (written whole, then renamed); with
                        --spread-addresses each line is "ADDRESS PORT"
  --spread-addresses    PBX N listens on 127.0.A.B instead of 127.0.0.1, with
                        A = (N-1)/250 and B = (N-1)%250+2 (127.0.0.2 for PBX
                        1), so that every PBX has a host text of its own
  --address-offset K    with --spread-addresses, PBX N takes the address of
                        PBX N+K (default 0), so that simulators run side by
                        side give each PBX an address of its own
  --duration S          stop after S seconds (default 0: until a signal)
  --threads N           spread the PBXs over N threads (default 1), for rates
                        that one thread cannot keep

Answers:
  --answer MODE         proceed (default), busy, or busy-then-proceed (busy on
                        the first connection of each PBX, proceed afterwards)
  --silent              accept and read, but never send anything
  --wait-handshake      start tickets and keep-alives once INIT_REQ arrived
                        (default)
  --no-wait-handshake   start them as soon as the connection is accepted
  --end-of-stream MODE  when the collector ends its stream (a half-close, as
                        its shutdown does): close (default) stops sending and
                        closes the connection; keep-sending reads no more and
                        goes on sending until a write fails (the collector's
                        reset)

Tickets:
  --tickets N           tickets per PBX over all its connections (default 0:
                        no limit; with --ticket-file: the file once)
  --rate R              tickets per second per connection (default 1); 0 sends
                        each ticket as soon as the socket took the previous one
  --spread-phase        with --rate, PBX N sends its first ticket a fraction of
                        the interval after the handshake, so that many PBXs do
                        not send in step
  --ticket-size B       length of a generated ticket in bytes (default 80)
  --ticket-bytes KIND   ascii (default): printable text without CR or LF;
                        mixed: also CR LF, tab, control, zero and high bytes.
                        A generated ticket begins "pbx<N> <9-digit sequence> ",
                        cut to the ticket size; the sequence counts from 1 per
                        PBX over all its connections
  --ticket-file F       send the lines of F as tickets, in order, repeating the
                        file when --tickets asks for more; the line break (LF
                        or CR LF) is not sent and empty lines are skipped
  --ticket-file-notation  each line of F is in the command notation below, so
                        a ticket can hold any byte
  --drop-after N        close the connection after its N-th ticket (default 0:
                        never); the next connection goes on with the sequence
  --split               send each ticket in two writes, halves, with a pause
  --split-pause S       the pause between the halves (default 0.05)
  --send-file F         instead of tickets, send the bytes of F once per
                        connection, as fast as the collector takes them
                        (sendfile(2), so that the sender costs next to
                        nothing), then close the connection; recorded as a
                        range in pbxN.events, not copied into pbxN.sent

Keep-alives:
  --keepalive-period S  send TEST_REQ every S seconds (default 0: never). A
                        TEST_REQ is answered when a TEST_RSP arrives for it;
                        any still open at the end count as unanswered
  --combine-keepalive   send each due TEST_REQ in the same write as the next
                        ticket, right after it (alone once tickets ran out)

Recording:
  --record DIR          create DIR when missing and append, per PBX N:
                        DIR/pbxN.sent   every byte sent, over all connections
                        DIR/pbxN.events one line per event: seconds since
                        start, then connects, received bytes in hex, answers,
                        keep-alives, drops and closes with the range of
                        pbxN.sent that each connection sent

Commands (command notation: hex pieces and "quoted" literal pieces, hex
first, e.g. 0008"TEST_REQ"; blanks may stand between hex bytes):
  --onconnect X         expected from the collector   (default 000153)
  --init-req X          expected from the collector   (default 00020000)
  --test-rsp X          expected from the collector   (default 0008"TEST_RSP")
  --proceed X           sent as the proceed answer    (default 000150)
  --busy X              sent as the busy answer       (default 000155)
  --init-rsp X          sent as the INIT_REQ answer   (default 0003010001)
  --test-req X          sent as the keep-alive        (default 0008"TEST_REQ")

Options take their value as the next argument or after '='. Exit status: 0
after a normal run, 1 when a PBX cannot listen or a file fails, 2 on a usage
error.
)";
}

}  // namespace pbxsim
