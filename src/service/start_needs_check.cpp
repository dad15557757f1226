/*
 * Finds out, without starting the service, what its start would lack for the account it runs as.
 * The member at the end builds the paths from the program folder and hands them, with the
 * platform's account and files, to the free function. That one runs its checks in turn, file
 * access, open-file limit and disk reserve, and adds what it finds to one list, so an early
 * problem does not hide a later one. The two helpers that read the INI file swallow conversion
 * failures, so a bad value cannot end the check.
 */
#include "service/start_needs_check.h"

#include <cstdint>
#include <exception>
#include <set>

#include "service/configuration.h"
#include "service/numeric_value.h"
#include "service/tcp_client_svc.h"
#include "tickets/ticket_store.h"

namespace drennik {

namespace {

using Severity = Finding::Severity;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The 64 serves twice: as the text for an absent key, and as the result when reserveRule throws.
std::int32_t reserveMiB(const IniFile& ini) {
  try {
    return reserveRule(ini.value(kServiceSection, "disk_reserve_mb", "64"));
  } catch (const std::exception&) {
    return 64;
  }
}

// The set counts an index once however many keys convert to it. An index of 0 marks a key that is
// no link, and a key that linkRule refuses is left out.
std::uint64_t linkCount(const IniFile& ini) {
  std::set<std::int32_t> indexes;
  for (const IniKey& key : ini.keys(kServiceSection)) {
    try {
      if (const std::int32_t index = linkRule(key.name)) indexes.insert(index);
    } catch (const std::exception&) {
    }
  }
  return indexes.size();
}

// The division drops the remainder: 67108863 bytes, one short of 64 MiB, show as 63 MiB.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

}  // namespace

std::vector<Finding> CheckStartNeeds(const IniFile& ini, const StartPaths& paths,
                                     ServiceAccount& account, FileSystem& files) {
  std::vector<Finding> findings;
  const std::string who = account.who();
  auto add = [&](Severity severity, const std::string& text) {
    findings.push_back({severity, 0, "", text});
  };

  // In these three checks an empty answer means access is granted; other text is the reason shown.
  if (const std::string why = account.cannotRead(paths.ini); !why.empty()) {
    add(Severity::kError, who + " cannot read " + paths.ini + ": " + why);
  }
  if (const std::string why = account.cannotWriteIn(paths.dataFolder); !why.empty()) {
    add(Severity::kError, who + " cannot write in the data folder " + paths.dataFolder + ": " +
                              why + "; no ticket file can be kept");
  }
  if (const std::string why = account.cannotWrite(paths.logFile); !why.empty()) {
    add(Severity::kWarning, who + " cannot write " + paths.logFile + ": " + why +
                                "; the entries go to the journal only");
  }

  const std::uint64_t links = linkCount(ini);
  const std::uint64_t limit = account.openFileLimit();
  // With 100 links the need is 2 * 100 + 64 = 264, so a limit of 256 is reported.
  if (limit < descriptorsNeeded(links)) {
    add(Severity::kWarning, "the open-file limit of " + std::to_string(limit) + " cannot hold " +
                                std::to_string(links) + " links: raise it to at least " +
                                std::to_string(descriptorsNeeded(links)) +
                                " (LimitNOFILE= of the unit), or links stay closed");
  }

  // Widened before the multiplication, since 2048 MiB in bytes no longer fits 32 signed bits.
  const std::uint64_t reserve = static_cast<std::uint64_t>(reserveMiB(ini)) * kMiB;
  if (reserve > 0) {
    // The reserve is made in the data folder, on the disk of its folder
    // above while it does not exist yet; a reserve left by a run counts.
    const std::string reservePath = paths.dataFolder + paths.separator + kReserveFileName;
    std::string disk = paths.dataFolder;
    std::uint64_t held = 0;
    try {
      if (!files.folderExists(disk)) disk = disk.substr(0, disk.find_last_of(paths.separator));
      if (files.folderExists(paths.dataFolder)) {
        for (const std::string& name : files.listFiles(paths.dataFolder)) {
          if (name == kReserveFileName) held = files.fileSize(reservePath);
        }
      }
      const std::uint64_t free = files.freeSpace(disk);
      // With 40 MiB free and a reserve file of 30 MiB, 70 covers a reserve of 64 and nothing is
      // reported.
      if (free + held < reserve) {
        add(Severity::kWarning, "the disk of " + disk + " has " + mib(free + held) +
                                    " for the disk reserve of " + mib(reserve) +
                                    " (disk_reserve_mb, " + reservePath +
                                    "): the start makes none until the disk has room");
      }
    } catch (const std::exception& failure) {
      add(Severity::kWarning,
          std::string("the room for the disk reserve cannot be known: ") + failure.what());
    }
  }
  return findings;
}

// Needs a platform with an account: the pointer is dereferenced untested here, and
// checkConfiguration tests it before calling.
std::vector<Finding> TCPClientSvc::checkStartNeeds(const IniFile& ini) {
  const std::string folder = platform_.process.programFolder();
  const char separator = platform_.process.pathSeparator();
  const StartPaths paths{ini.path(), folder + separator + "data",
                         folder + separator + "drennik.log", separator};
  return CheckStartNeeds(ini, paths, *platform_.account, platform_.files);
}

}  // namespace drennik
