/*
 * Replays the reading of an INI file without connecting anywhere and collects findings instead of
 * stopping at a failure. One Checker serves one run: settings, links, commands, the status section
 * and the layout are checked in that order, each appending to one shared list. Exceptions from the
 * shared conversion rules and from the link table become errors; values that are accepted but
 * doubtful become warnings. The order of the list matters, because formatFindings names its first
 * error as the one the start reports, while the printed lines are sorted by line number.
 */
#include "service/configuration_check.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "links/link_table.h"
#include "links/socket_array.h"
#include "service/ascii_text.h"
#include "service/configuration.h"
#include "service/decode_command.h"
#include "service/numeric_value.h"
#include "tickets/file_names.h"

namespace drennik {

namespace {

using Severity = Finding::Severity;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The names in kSettings are lower case already, so only the asked name is lowered. checkLinks
// relies on this test to skip settings; a setting missing from the table would be taken for a link
// key.
bool isSetting(const std::string& name) {
  return std::any_of(std::begin(kSettings), std::end(kSettings),
                     [&](const KeyDefault& setting) { return lowerAscii(name) == setting.name; });
}

// Socket elements that never connect, so that the check builds the link
// table with the start's own code and fails where the start fails.
class InertSocket : public ClientSocket {
 public:
  explicit InertSocket(std::int16_t index) : index_(index) {}
  std::int16_t index() const override { return index_; }
  void setRemoteHost(const std::string& host) override { host_ = host; }
  const std::string& remoteHost() const override { return host_; }
  void setRemotePort(std::int32_t port) override { port_ = port; }
  std::int32_t remotePort() const override { return port_; }
  std::string peerAddress() const override { return {}; }
  SocketState state() const override { return SocketState::kClosed; }
  void connect() override {}
  void close() override {}
  void send(const ByteString&) override {}
  void shutdownSending() override {}
  // The interface wants a reference, so an empty member stands behind it; a local buffer would
  // dangle.
  ChunkBuffer& getData() override { return noChunk_; }
  void setReadingPaused(bool) override {}
  bool readingPaused() const override { return false; }
  void setReadingGated(bool) override {}

 private:
  std::int16_t index_;
  std::string host_;
  std::int32_t port_ = 0;
  ChunkBuffer noChunk_;
};

// Plays both parts that SocketArray asks for, the factory and the receiver of events. The handlers
// can stay empty because an InertSocket raises no event.
class InertSockets : public SocketFactory, public SocketEvents {
 public:
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents&) override {
    return std::make_unique<InertSocket>(index);
  }
  void wsClient_Connect(std::int16_t) override {}
  void wsClient_Close(std::int16_t) override {}
  void wsClient_Error(std::int16_t, std::int32_t, const std::string&) override {}
  void wsClient_DataArrival(std::int16_t, std::int32_t) override {}
  void dataWaiting(std::int16_t) override {}
};

// The commands that the program sends; the others are matched in what the
// PBX sends.
bool isSent(std::string_view command) {
  // Exact comparison is enough: the caller passes the spelling of kCommands, not that of the file.
  // The answer decides only how a warning is worded.
  return command == "OnConnect" || command == "INIT_REQ" || command == "TEST_RSP";
}

// Good for a single run, since run() moves the findings out. It keeps a reference to the IniFile,
// which must outlive it.
class Checker {
 public:
  explicit Checker(const IniFile& ini) : ini_(ini) {}

  std::vector<Finding> run() {
    // Settings and links share one section, so both checks work on the same list: what is not a
    // setting is tried as a link number.
    const std::vector<IniKey> keys = ini_.keys(kServiceSection);
    checkSettings(keys);
    checkLinks(keys);
    checkCommands();
    checkStatus();
    checkLayout();
    return std::move(findings_);
  }

 private:
  void add(Severity severity, int line, std::string where, std::string text) {
    findings_.push_back({severity, line, std::move(where), std::move(text)});
  }

  static std::string in(const char* section, const std::string& key = "") {
    return "[" + std::string(section) + "]" + (key.empty() ? "" : " " + key);
  }

  // Every key of `keys` named `name` (letter case ignored), in file order.
  static std::vector<const IniKey*> occurrences(const std::vector<IniKey>& keys,
                                                std::string_view name) {
    // The pointers lead into the caller's vector, so it must stay alive and unchanged while they
    // are used; passing a temporary would leave them dangling.
    std::vector<const IniKey*> found;
    for (const IniKey& key : keys) {
      if (lowerAscii(key.name) == lowerAscii(name)) found.push_back(&key);
    }
    return found;
  }

  // The first occurrence counts; later ones are read by nothing.
  const IniKey* firstOf(const std::vector<IniKey>& keys, const char* section,
                        std::string_view name) {
    const auto found = occurrences(keys, name);
    // Starts at 1 to spare the occurrence that counts. A key given three times yields two
    // warnings, each at its own line and both naming the first line.
    for (std::size_t later = 1; later < found.size(); ++later) {
      add(Severity::kWarning, found[later]->line, in(section, found[later]->name),
          "given again: only the first one, at line " + std::to_string(found[0]->line) +
              ", counts");
    }
    return found.empty() ? nullptr : found[0];
  }

  void checkSettings(const std::vector<IniKey>& keys) {
    // Goes by the order of kSettings, not of the file, so that errors are listed in the order in
    // which the start reads the settings. An absent key has its default and needs no check.
    for (const KeyDefault& setting : kSettings) {
      const IniKey* key = firstOf(keys, kServiceSection, setting.name);
      if (key == nullptr) continue;
      const std::string where = in(kServiceSection, key->name);
      const std::string_view name = setting.name;
      const std::string& value = key->value;
      if (name == "extension") {
        checkExtension(key->line, where, value);
        continue;
      }
      // Such a value is a warning and not an error, and it skips the conversions below. The text
      // tells what the resulting 0 means for that key; debug_mode and eliminate_0 fall through to
      // "(off)".
      if (!beginsWithNumber(value)) {
        const bool interval = name.ends_with("_interval");
        add(Severity::kWarning, key->line, where,
            quoted(value) + " does not begin with a number: it reads as 0" +
                (interval                       ? ", so the interval is 30 s"
                 : name == "eliminate_nonascii" ? ", which selects no filter"
                 : name == "disk_reserve_mb"    ? ", so no disk reserve is kept"
                                                : " (off)"));
        continue;
      }
      // debug_mode and eliminate_0 have no branch here: once the value begins with a number,
      // nothing more is checked.
      try {
        if (name.ends_with("_interval")) {
          checkInterval(key->line, where, name, value);
        } else if (name == "eliminate_nonascii") {
          // The result is dropped; the call is made for the exception it may throw.
          converted(name, value, wholeNumberRule);
        } else if (name == "disk_reserve_mb") {
          checkReserve(key->line, where, value);
        }
      } catch (const std::exception& failure) {
        add(Severity::kError, key->line, where, failure.what());
      }
    }
  }

  void checkExtension(int line, const std::string& where, const std::string& value) {
    try {
      // What this refuses is an error and ends the check; the two cases below are warnings. They
      // exclude each other, so "a/b" is reported for its separator and not also for its missing
      // dot.
      refuseExtension(value);
    } catch (const std::invalid_argument& failure) {
      add(Severity::kError, line, where, failure.what());
      return;
    }
    if (value.find_first_of("/\\") != std::string::npos) {
      add(Severity::kWarning, line, where,
          quoted(value) + " holds a path separator: no finished file could take its name");
    } else if (value.empty() || value.front() != '.') {
      // The sample name is built by finalFileName itself, so the warning shows what this extension
      // really leads to. The empty test has to precede front(), which is undefined on an empty
      // string.
      add(Severity::kWarning, line, where,
          quoted(value) + " does not begin with a dot: finished files are named like " +
              finalFileName("3_20240305140709.vrk", value));
    }
  }

  void checkReserve(int line, const std::string& where, const std::string& value) {
    converted("disk_reserve_mb", value, reserveRule);  // throws on overflow
    if (NumericValue(value) < 0) {
      add(Severity::kWarning, line, where,
          quoted(value) + " is negative: it counts as 0, so no disk reserve is kept");
    }
  }

  void checkInterval(int line, const std::string& where, std::string_view name,
                     const std::string& value) {
    // The conversion comes first, so an overflow leaves as an exception and becomes one error,
    // with no warning about range beside it.
    const std::int32_t seconds = converted(name, value, intervalRule);  // throws on overflow
    const double read = NumericValue(value);
    if (read < 0) {
      add(Severity::kWarning, line, where,
          quoted(value) + " is negative: it counts as " + std::to_string(seconds) + " s");
    } else if (roundHalfEven(read) < 30) {
      // Compares the rounded value, as a tie goes to the even neighbour: 29.5 rounds to 30 and
      // passes silently, while 29.4 rounds to 29 and is reported.
      add(Severity::kWarning, line, where, quoted(value) + " is below 30: it is raised to 30 s");
    }
    // Tested apart from the chain above and on the converted seconds: 32767 passes, 32768 is
    // reported.
    if (name == "connection_interval" && seconds > 32767) {
      add(Severity::kWarning, line, where,
          std::to_string(seconds) +
              " is above 32767: no connect sweep ever runs, and every tick from the 32768th on "
              "reports an overflow");
    }
  }

  void checkLinks(const std::vector<IniKey>& keys) {
    // Locals are destroyed in reverse order, so the table goes before the sockets it was given,
    // and the sockets before the inert object they were built with.
    InertSockets inert;
    SocketArray sockets(inert, inert);
    LinkTable table;
    // Both maps exist for the messages: they remember the line that first used a link number, and
    // the link and line that first named a host.
    std::map<std::int32_t, int> indexLines;
    std::map<std::string, std::pair<std::int32_t, int>> hostLines;  // host key -> link, line
    for (const IniKey& key : keys) {
      if (isSetting(key.name)) continue;
      const std::string where = in(kServiceSection, key.name);
      std::int32_t index = 0;
      try {
        index = converted("key " + key.name, key.name, linkRule);
      } catch (const std::exception& failure) {
        add(Severity::kError, key.line, where, failure.what());
        continue;
      }
      // A name that is no link number converts to 0 rather than throwing, so a misspelt setting
      // such as "file_intervall" ends here as a warning.
      if (index == 0) {
        add(Severity::kWarning, key.line, where,
            "unknown key: neither a setting nor a link number from 1 to 32767, so it is ignored");
        continue;
      }
      ClientSocket* link = nullptr;
      try {
        // A number that is already in use fails here, and its entry in indexLines then gives the
        // line of the earlier key.
        link = &sockets.create(index);
      } catch (const std::exception& failure) {
        add(Severity::kError, key.line, where,
            std::string(failure.what()) + "; first at line " + std::to_string(indexLines[index]));
        continue;
      }
      // Recorded before the value is read: a second key with this number is still told the right
      // line when this value turns out to be bad, and the link counts as configured in the test
      // after the loop.
      indexLines[index] = key.line;
      HostAndPort remote;
      try {
        remote = splitLinkValue(key.value, index);
      } catch (const std::exception& failure) {
        // Only the bare "Invalid IP: " text needs the hint about the expected shape; a port
        // failure already names its link and says what is wrong.
        const bool shape = std::string_view(failure.what()).starts_with("Invalid IP: ");
        add(Severity::kError, key.line, where,
            std::string(failure.what()) +
                (shape ? " (a link is a host, or a host, \":\" and a port number)" : ""));
        continue;
      }
      link->setRemoteHost(remote.host);
      link->setRemotePort(remote.port);
      // An empty host or a port out of range is accepted by the start, hence a warning and no
      // `continue`: the link still goes into the table, where a repeated host is found.
      if (remote.host.empty()) {
        add(Severity::kWarning, key.line, where, "the host is empty: the link can never connect");
      }
      if (remote.port < 1 || remote.port > 65535) {
        add(Severity::kWarning, key.line, where,
            "port " + std::to_string(remote.port) +
                " lies outside 1 to 65535: every connection attempt fails");
      }
      const auto [named, first] =
          hostLines.try_emplace(LinkTable::hostKey(remote.host), index, key.line);
      try {
        table.append(*link);
      } catch (const std::exception& failure) {
        add(Severity::kError, key.line, where,
            std::string(failure.what()) + "; link " + std::to_string(named->second.first) +
                " names it at line " + std::to_string(named->second.second) +
                ", and no two links may name one host, not even on different ports");
      }
    }
    // Empty only if no key got as far as a socket; a link with a refused value has its error
    // already and does not bring this warning too.
    if (indexLines.empty()) {
      add(Severity::kWarning, 0, in(kServiceSection),
          "no link is configured: the service starts and connects to nothing");
    }
  }

  void checkCommands() {
    const std::vector<IniKey> keys = ini_.keys(kCommandSection);
    // Unknown keys are looked for in file order; the known commands follow in the order of
    // kCommands, which is the one that matters for the first error.
    for (const IniKey& key : keys) {
      const bool known =
          std::any_of(std::begin(kCommands), std::end(kCommands), [&](const KeyDefault& command) {
            return lowerAscii(key.name) == lowerAscii(command.name);
          });
      if (!known) {
        add(Severity::kWarning, key.line, in(kCommandSection, key.name),
            "unknown key: not one of the eight commands, so it is ignored");
      }
    }
    for (const KeyDefault& command : kCommands) {
      const IniKey* key = firstOf(keys, kCommandSection, command.name);
      if (key == nullptr) continue;
      const std::string where = in(kCommandSection, key->name);
      try {
        // An empty value throws and becomes an error. The warning is for a value with pieces but
        // no bytes, such as two double quotes and nothing else.
        if (DecodeCommand(key->value).empty()) {
          add(Severity::kWarning, key->line, where,
              "the value " + key->value +
                  (isSent(command.name) ? " decodes to no bytes: nothing is sent"
                                        : " decodes to no bytes: it matches nothing"));
        }
      } catch (const std::exception& failure) {
        // The detail is empty when the quotes are balanced, so a failure in a hex piece keeps its
        // own text.
        add(Severity::kError, key->line, where, failure.what() + quoteDetail(key->value));
      }
    }
  }

  void checkStatus() {
    const std::vector<IniKey> keys = ini_.keys(kStatusSection);
    for (const IniKey& key : keys) {
      if (lowerAscii(key.name) != kListenKey) {
        add(Severity::kWarning, key.line, in(kStatusSection, key.name),
            "unknown key: only listen is read, so it is ignored");
      }
    }
    const IniKey* key = firstOf(keys, kStatusSection, kListenKey);
    if (key == nullptr) return;
    const std::string where = in(kStatusSection, key->name);
    // Must come before splitListenValue, which would report the empty value as an error for want
    // of a colon.
    if (key->value.empty()) {
      add(Severity::kWarning, key->line, where, "empty: no HTTP endpoint is opened");
      return;
    }
    try {
      const HostAndPort endpoint = splitListenValue(key->value);
      // Compares the split host as text, after brackets are removed and an empty host has become
      // 0.0.0.0. So "[::1]:9187" is quiet, ":9187" is reported, and so is another spelling such as
      // 127.0.0.2.
      if (endpoint.host != "127.0.0.1" && endpoint.host != "::1" && endpoint.host != "localhost") {
        add(Severity::kWarning, key->line, where,
            "listens beyond this machine: anyone who reaches " + endpoint.host +
                " may read the metrics and the status, which name every PBX");
      }
    } catch (const std::exception& failure) {
      add(Severity::kError, key->line, where, failure.what());
    }
  }

  static std::string quoteDetail(const std::string& value) {
    if (value.empty()) return " (the value is empty)";
    const auto quotes = std::count(value.begin(), value.end(), '"');
    // Only an odd number leaves a literal open: 00"AB has one quote and gets "(1 double quote;
    // literal text stands between two)".
    if (quotes % 2 == 0) return "";
    return " (" + std::to_string(quotes) + " double quote" + (quotes == 1 ? "" : "s") +
           "; literal text stands between two)";
  }

  void checkLayout() {
    for (const IniLine& section : ini_.sections()) {
      const std::string name = lowerAscii(section.text);
      if (name == lowerAscii(kServiceSection) || name == lowerAscii(kCommandSection) ||
          name == lowerAscii(kStatusSection)) {
        continue;
      }
      // An entry with an empty name stands for the keys above the first header; it has no section
      // to show, so its place stays empty.
      add(Severity::kWarning, section.line, section.text.empty() ? "" : "[" + section.text + "]",
          section.text.empty()
              ? "keys before the first section header belong to no section, so they are ignored"
              : "unknown section: only [TCP Service], [Commands] and [Status] are read, so it "
                "is ignored");
    }
    for (const IniLine& line : ini_.ignoredLines()) {
      add(Severity::kWarning, line.line, "",
          quoted(line.text) + " is neither a section header nor key=value, so it is ignored");
    }
  }

  const IniFile& ini_;
  std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> CheckConfiguration(const IniFile& ini) { return Checker(ini).run(); }

bool startWouldFail(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

std::string formatFindings(const std::string& iniPath, const std::vector<Finding>& findings) {
  std::vector<const Finding*> byLine;
  byLine.reserve(findings.size());
  for (const Finding& finding : findings) byLine.push_back(&finding);
  std::stable_sort(byLine.begin(), byLine.end(),
                   [](const Finding* a, const Finding* b) { return a->line < b->line; });
  std::string text;
  std::size_t errors = 0;
  for (const Finding* finding : byLine) {
    const bool error = finding->severity == Severity::kError;
    errors += error ? 1 : 0;
    text += iniPath;
    if (finding->line > 0) text += ":" + std::to_string(finding->line);
    text += error ? ": error: " : ": warning: ";
    // A description of the start names its key itself.
    if (!finding->where.empty() && !finding->text.starts_with('[')) text += finding->where + ": ";
    text += finding->text + "\n";
  }
  const std::size_t warnings = findings.size() - errors;
  auto counted = [](std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  text += iniPath + ": " + counted(errors, "error") + ", " + counted(warnings, "warning");
  if (errors == 0) return text + ": the start would succeed\n";
  const auto first = std::find_if(findings.begin(), findings.end(),
                                  [](const Finding& f) { return f.severity == Severity::kError; });
  return text + ": the start would fail, reporting the one " +
         (first->line > 0 ? "at line " + std::to_string(first->line) : std::string("above")) + "\n";
}

}  // namespace drennik
