#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "service/configuration.h"
#include "service/decode_command.h"
#include "service/exit_codes.h"
#include "service/ini_file.h"
#include "service/numeric_value.h"
#include "service/tcp_client_svc.h"
#include "tickets/file_names.h"
#include "version.h"

namespace drennik {

namespace {

// The value of a setting, or its default text when the key is absent.
std::string settingValue(const IniFile& ini, std::string_view key) {
  const auto setting = std::find_if(std::begin(kSettings), std::end(kSettings),
                                    [&](const KeyDefault& known) { return known.name == key; });
  return ini.value(kServiceSection, key, setting->text);
}

}  // namespace

// A command configured as "" matches nothing and sends nothing: worth a word,
// since the start accepts it.
void TCPClientSvc::warnOfEmptyCommands() {
  std::string names;
  for (const KeyDefault& command : kCommands) {
    if (!commandTable_[command.name].empty()) continue;
    if (!names.empty()) names += ", ";
    names += command.name;
  }
  if (names.empty()) return;
  LogEvent(evt::kWarning, evt::kFailure,
           {"Empty commands in the INI file: " + names,
            "An empty command matches no data received and sends nothing."});
}

// A start with no link succeeds and collects nothing, which an INI saved in
// an encoding the reader cannot tell would look like: say so.
void TCPClientSvc::warnOfNoLink() {
  if (linkTable_.size() != 0) return;
  LogEvent(evt::kWarning, evt::kFailure,
           {"No link is configured: the service runs and connects to nothing.",
            "A link is a key from 1 to 32767 in [" + std::string(kServiceSection) +
                "], such as 1=192.0.2.1:1201."});
}

// Every link holds a socket and, between rotations, a file: past the limit
// tickets would be lost with no file to put them in.
void TCPClientSvc::warnOfTheOpenFileLimit() {
  const std::uint64_t limit = platform_.process.openFileLimit();
  const std::uint64_t needed = descriptorsNeeded(linkTable_.size());
  if (limit >= needed) return;
  LogEvent(evt::kWarning, evt::kFailure,
           {"The open-file limit of " + std::to_string(limit) + " cannot hold " +
                std::to_string(linkTable_.size()) + " links",
            "Raise it to at least " + std::to_string(needed) + ": two descriptors per link and " +
                std::to_string(kDescriptorMargin) + " for the service itself."});
}

void TCPClientSvc::oSVC_Start(bool& success) {
  try {
    runStartSequence();
    success = true;
  } catch (const std::exception& failure) {
    ErrorHandler(failure.what(), "oSVC_Start");
    exitCode_ = exit_code::kFailure;
  }
}

std::string TCPClientSvc::iniPath() const {
  return platform_.process.programFolder() + platform_.process.pathSeparator() +
         iniBaseName(platform_.process.exeName()) + ".ini";
}

// Runs without yielding: no tick or socket event is handled before it
// returns. A failure ends it where it stands and undoes nothing.
void TCPClientSvc::runStartSequence() {
  {
    // Lives only until the start-up event is written, or until a failure
    // leaves this block.
    IniFile ini(platform_.files);
    ini.setPath(iniPath());
    if (ini.load() < 1) throw std::runtime_error(ini.loadFailure());

    // Taken before any setting is read, and walked by position below.
    const std::vector<IniKey> keys = ini.keys(kServiceSection);

    settings_.extension = settingValue(ini, "extension");
    refuseExtension(settings_.extension);
    finalisation_.setExtension(settings_.extension);
    settings_.file_interval =
        converted("file_interval", settingValue(ini, "file_interval"), intervalRule);
    settings_.connection_interval =
        converted("connection_interval", settingValue(ini, "connection_interval"), intervalRule);
    settings_.debug_mode = flagRule(settingValue(ini, "debug_mode"));
    settings_.eliminate_nonascii =
        converted("eliminate_nonascii", settingValue(ini, "eliminate_nonascii"), wholeNumberRule);
    settings_.eliminate_0 = flagRule(settingValue(ini, "eliminate_0"));
    settings_.timeout_interval =
        converted("timeout_interval", settingValue(ini, "timeout_interval"), intervalRule);
    settings_.disk_reserve_mb =
        converted("disk_reserve_mb", settingValue(ini, "disk_reserve_mb"), reserveRule);

    // Within one entry the index is tested before the value, and the value
    // before the host.
    std::int32_t highestLinkIndex = 0;
    const std::size_t keyCount = keys.size();
    for (std::size_t at = 0; at < keyCount; ++at) {
      const IniKey& key = keys[at];
      const std::int32_t index = converted("key " + key.name, key.name, linkRule);
      if (index == 0) continue;
      ClientSocket& link = wsClient_.create(index);
      HostAndPort remote = splitLinkValue(key.value, index);
      link.setRemoteHost(remote.host);
      link.setRemotePort(remote.port);
      linkTable_.append(link);
      highestLinkIndex = std::max(highestLinkIndex, index);
    }

    for (const KeyDefault& command : kCommands) {
      commandTable_.add(command.name,
                        DecodeCommand(ini.value(kCommandSection, command.name, command.text)));
    }
    chunkReader_.reset();  // it holds views of the commands

    linkSlots_ = std::vector<LinkSlot>(static_cast<std::size_t>(highestLinkIndex) + 1);

    const std::string listen = ini.value(kStatusSection, kListenKey, "");
    if (!listen.empty()) {
      const HostAndPort endpoint = splitListenValue(listen);
      settings_.status_host = endpoint.host;
      settings_.status_port = static_cast<std::uint16_t>(endpoint.port);
    }

    LogEvent(evt::kSuccess, evt::kNormal,
             {"Service attempted to start with the following settings:",
              "Version:" + std::to_string(version::kMajor) + "." + std::to_string(version::kMinor) +
                  "." + std::to_string(version::kRevision),
              "INI File: " + ini.path()});
  }
  warnOfNoLink();
  warnOfEmptyCommands();
  warnOfTheOpenFileLimit();

  // Enabled now, they tick for the first time after this handler returns.
  tmrConnectTCP_->setEnabled(true);
  tmrFileTimer_->setEnabled(true);

  if (!platform_.files.folderExists(DataFolder_)) platform_.files.createFolder(DataFolder_);
  dataFolderMade_ = true;
  finalisation_.folderMade();
  watchDataFolder();
  std::vector<std::int16_t> links;
  for (const ClientSocket* link : linkTable_.links()) links.push_back(link->index());
  store_.setUp(DataFolder_, links,
               static_cast<std::uint64_t>(settings_.disk_reserve_mb) * (std::uint64_t{1} << 20));

  RenameFiles();
  running_ = true;
  publishStatus();
  openStatusEndpoint();
}

}  // namespace drennik
