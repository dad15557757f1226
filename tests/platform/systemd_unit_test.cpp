/*
 * Checks the systemd unit that serviceUnitText writes for a description, an executable and an
 * optional user, and the path quoting beneath it. Plain checks split the text with parseUnit and
 * look up keys by section. The last two fixtures hand the unit to systemd-analyze itself and skip
 * when that tool cannot do the job. A path that cannot be quoted is refused, and the refusal
 * carries through to the whole unit text.
 */
#include "platform/posix/systemd_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "fakes/fake_platform.h"
#include "platform/posix/process_runner.h"
#include "service/tcp_client_svc.h"

namespace drennik::posix {
namespace {

namespace fs = std::filesystem;

struct QuoteCase {
  const char* name;
  std::string path;
  std::optional<std::string> quoted;  // none: refused
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of QuoteCase. A
// failure then shows the case name instead of raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }

class QuoteExecPath : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteExecPath, QuotesOrRefuses) {
  // Both sides are optionals, so a refusal matches only an expected refusal and never an empty
  // string.
  EXPECT_EQ(quoteExecPath(GetParam().path), GetParam().quoted);
}

// Percent signs are doubled because systemd expands specifiers: /opt/100%/%n becomes
// /opt/100%%/%%n. Dollar signs stay single, as the program path is not subject to variable
// expansion. Quotes, backslashes, control characters, relative paths and malformed UTF-8 are
// refused. The delete case splits its literal because the hex escape would otherwise swallow the
// letter b. Case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    AwkwardPaths, QuoteExecPath,
    ::testing::Values(QuoteCase{"plain", "/opt/tarvesk/drennik", "\"/opt/tarvesk/drennik\""},
                      QuoteCase{"blanks", "/opt/Tarvesk OXE/my drennik",
                                "\"/opt/Tarvesk OXE/my drennik\""},
                      QuoteCase{"percent", "/opt/100%/%n", "\"/opt/100%%/%%n\""},
                      QuoteCase{"dollar", "/opt/$HOME/${X}", "\"/opt/$HOME/${X}\""},
                      QuoteCase{"separators", "/opt/a;b/#c/-d/@e", "\"/opt/a;b/#c/-d/@e\""},
                      QuoteCase{"utf8", "/opt/\xc3\xbcn\xc3\xaf/\xe2\x82\xac",
                                "\"/opt/\xc3\xbcn\xc3\xaf/\xe2\x82\xac\""},
                      QuoteCase{"relative", "drennik", std::nullopt},
                      QuoteCase{"empty", "", std::nullopt},
                      QuoteCase{"double_quote", "/opt/a\"b/drennik", std::nullopt},
                      QuoteCase{"single_quote", "/opt/a'b/drennik", std::nullopt},
                      QuoteCase{"backslash", "/opt/a\\b/drennik", std::nullopt},
                      QuoteCase{"newline", "/opt/a\nb/drennik", std::nullopt},
                      QuoteCase{"tab", "/opt/a\tb/drennik", std::nullopt},
                      QuoteCase{"delete",
                                "/opt/a\x7f"
                                "b/drennik",
                                std::nullopt},
                      QuoteCase{"invalid_utf8", "/opt/\xff/drennik", std::nullopt},
                      QuoteCase{"overlong_utf8", "/opt/\xc0\xaf/drennik", std::nullopt},
                      QuoteCase{"surrogate", "/opt/\xed\xa0\x80/drennik", std::nullopt},
                      QuoteCase{"truncated_utf8", "/opt/\xe2\x82", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Section -> key -> value of a unit text; later keys replace earlier ones.
std::map<std::string, std::map<std::string, std::string>> parseUnit(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::istringstream lines(text);
  std::string line;
  std::string section;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Drops both brackets: [Unit] has 6 characters, so 4 are taken from position 1.
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them.
    const auto equals = line.find('=');
    sections[section][line.substr(0, equals)] = line.substr(equals + 1);
  }
  return sections;
}

TEST(ServiceUnitText, NotifyServiceOfTheExecutableWithoutArguments) {
  const auto text = serviceUnitText("Tarvesk TCP Client (OXE) Service", "/opt/my drennik/drennik");
  ASSERT_TRUE(text);
  auto unit = parseUnit(*text);
  EXPECT_EQ(unit["Unit"]["Description"], "Tarvesk TCP Client (OXE) Service");
  // With this type systemd waits for the service's READY=1 before it counts the start as done.
  EXPECT_EQ(unit["Service"]["Type"], "notify");
  EXPECT_EQ(unit["Service"]["ExecStart"], "\"/opt/my drennik/drennik\"");
  EXPECT_EQ(unit["Install"]["WantedBy"], "multi-user.target");
  EXPECT_FALSE(serviceUnitText("Tarvesk", "/opt/a\\b"));
}

TEST(ServiceUnitText, OpenFileLimitHoldsTheLargestLinkTable) {
  auto unit = parseUnit(*serviceUnitText("Tarvesk", "/opt/drennik"));
  // The need is computed by the service's own function, so a change that uses more descriptors
  // fails here until the unit's limit follows.
  EXPECT_GE(std::stoull(unit["Service"]["LimitNOFILE"]), descriptorsNeeded(32767));
}

TEST(ServiceUnitText, RestartsAfterASignalToo) {
  auto unit = parseUnit(*serviceUnitText("Tarvesk", "/opt/drennik/drennik"));
  // on-failure would leave a service ended by SIGHUP or SIGTERM from outside
  // stopped for good: systemd counts those signals as a clean end.
  EXPECT_EQ(unit["Service"]["Restart"], "always");
  // The service must report itself alive within each 120 seconds, or systemd ends it and starts it
  // again.
  EXPECT_EQ(unit["Service"]["WatchdogSec"], "120");
  // Bounds the restarts: since every exit leads to a new start, a service that keeps failing at
  // once is given up after 5 starts in the limit's interval.
  EXPECT_EQ(unit["Unit"]["StartLimitBurst"], "5");
}

TEST(ServiceUnitText, HardenedButTheProgramFolderStaysWritable) {
  auto unit = parseUnit(*serviceUnitText("Tarvesk", "/opt/my 100% drennik/drennik"));
  auto& service = unit["Service"];
  EXPECT_EQ(service["ProtectSystem"], "strict");
  // Strict protection makes the file system read-only, so the program's folder has to be opened
  // again by name. The blank calls for quotes and the percent sign is doubled, as in ExecStart=.
  EXPECT_EQ(service["ReadWritePaths"], "\"/opt/my 100%% drennik\"");
  // New files asked for with 0666 end up as 0640: the group may read, others get nothing.
  EXPECT_EQ(service["UMask"], "0027");
  EXPECT_EQ(service["ProtectHome"], "yes");
  EXPECT_EQ(service["PrivateTmp"], "yes");
  EXPECT_EQ(service["NoNewPrivileges"], "yes");
  EXPECT_EQ(service["CapabilityBoundingSet"], "");
  EXPECT_EQ(service["RestrictAddressFamilies"], "AF_UNIX AF_INET AF_INET6");
}

TEST(ServiceUnitText, ReloadReopensTheLogWhateverTheUser) {
  // An empty user yields the unit without User=, so both layouts are covered.
  for (const std::string user : {"", "drennik"}) {
    auto unit = parseUnit(*serviceUnitText("Tarvesk", "/opt/drennik/drennik", user));
    EXPECT_EQ(unit["Service"]["ExecReload"], "/bin/kill -HUP $MAINPID") << user;
  }
}

// The packaged layout: the service's user writes only the folders systemd
// makes for it, never the program folder that holds the program and the INI.
TEST(ServiceUnitText, AServiceUserWritesOnlyItsStateLogAndRuntimeFolders) {
  auto root = parseUnit(*serviceUnitText("Tarvesk", "/opt/drennik/drennik"));
  // Counts the key instead of reading it, because the map's index operator would insert an empty
  // value and hide its absence.
  EXPECT_EQ(root["Service"].count("User"), 0U);
  EXPECT_EQ(root["Service"].count("RuntimeDirectory"), 0U);

  auto unit = parseUnit(*serviceUnitText("Tarvesk", "/opt/drennik/drennik", "drennik"));
  auto& service = unit["Service"];
  EXPECT_EQ(service["User"], "drennik");
  EXPECT_EQ(service["Group"], "drennik");
  // These three settings take names relative to fixed roots: systemd makes /var/lib/drennik,
  // /var/log/drennik and /run/drennik and hands them to the user. ReadWritePaths= lists the same
  // three folders and leaves out /opt/drennik.
  EXPECT_EQ(service["StateDirectory"], "drennik");
  EXPECT_EQ(service["LogsDirectory"], "drennik");
  EXPECT_EQ(service["RuntimeDirectory"], "drennik");
  EXPECT_EQ(service["ReadWritePaths"], "/var/lib/drennik /var/log/drennik /run/drennik");
  EXPECT_EQ(service["ProtectSystem"], "strict");
}

TEST(ServiceUnitText, AProgramFolderUnderHomeOrTmpStaysReachable) {
  auto home = parseUnit(*serviceUnitText("Tarvesk", "/home/ops/drennik/drennik"));
  // With yes, /home would look empty to the service and its own program could not be found;
  // read-only keeps it visible.
  EXPECT_EQ(home["Service"]["ProtectHome"], "read-only");
  EXPECT_EQ(home["Service"]["PrivateTmp"], "yes");
  auto tmp = parseUnit(*serviceUnitText("Tarvesk", "/tmp/drennik/drennik"));
  EXPECT_EQ(tmp["Service"]["ProtectHome"], "yes");
  // A private /tmp would hide the real one, and the program in it, so the setting is left out.
  EXPECT_EQ(tmp["Service"].count("PrivateTmp"), 0U);
  // /homes merely begins with the same letters as /home, so the match must be on a whole folder
  // name.
  auto homely = parseUnit(*serviceUnitText("Tarvesk", "/homes/drennik"));
  EXPECT_EQ(homely["Service"]["ProtectHome"], "yes");
}

TEST(ServiceUnitText, DescriptionCannotBreakTheUnit) {
  // Line breaks become blanks, so the text after them cannot open a section or set a key; the
  // percent sign is doubled as in paths.
  auto unit = parseUnit(*serviceUnitText("50% done\n[Service]\nUser=x", "/opt/drennik"));
  EXPECT_EQ(unit["Unit"]["Description"], "50%% done [Service] User=x");
  EXPECT_EQ(unit["Service"].count("User"), 0U);
}

// systemd-analyze verify resolves ExecStart= and fails when the quoted path
// does not name the executable, so it proves the quoting round trip.
class SystemdAnalyzeVerify : public ::testing::Test {
 protected:
  // The unit file for an executable at `relative` below the temporary folder.
  std::string unitFor(const std::string& relative) {
    const fs::path executable = folder.path() / relative;
    fs::create_directories(executable.parent_path());
    // The script has to exist and be executable, since verify looks for the program. The stream is
    // a temporary that closes at the end of the statement, so the file is complete before its mode
    // is set.
    std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const auto text = serviceUnitText("Tarvesk TCP Client (OXE) Service", executable.string());
    // An empty name means that the path was refused.
    if (!text) return {};
    // The file name must stay that of the service, so each unit gets a numbered folder: units0,
    // then units1.
    const fs::path unit =
        folder.path() / ("units" + std::to_string(count++)) / "TarveskOXEService.service";
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << *text;
    return unit.string();
  }

  // Gives the tool's exit status, or -1 when it could not be started.
  static int verify(const std::string& unit) {
    return runProgram({"systemd-analyze", "--man=no", "verify", unit}, true);
  }

  support::TempFolder folder;
  int count = 0;
};

TEST_F(SystemdAnalyzeVerify, AcceptsTheUnitForAwkwardFolders) {
  // A plain path goes first: if even that fails, the cause is the host and the test is skipped.
  // After that, a failure points to the quoting of an awkward path.
  const int probe = verify(unitFor("plain/drennik"));
  if (probe == -1) GTEST_SKIP() << "systemd-analyze is not installed";
  if (probe != 0) GTEST_SKIP() << "systemd-analyze verify cannot run here (status " << probe << ")";
  for (const char* relative : {"Tarvesk OXE/my drennik", "100%/%n drennik", "$HOME/${X}/drennik",
                               "a;b/#c/-d/drennik", "\xc3\xbcn\xc3\xaf/drennik"}) {
    const std::string unit = unitFor(relative);
    ASSERT_FALSE(unit.empty()) << relative;
    EXPECT_EQ(verify(unit), 0) << relative;
  }
}

// The exposure figure of `systemd-analyze security`: the unit offers so
// little that a change letting more in shows here.
class SystemdAnalyzeSecurity : public ::testing::TestWithParam<std::string> {};

TEST_P(SystemdAnalyzeSecurity, ExposureStaysLow) {
  support::TempFolder folder;
  // The report names the unit by its file name, and the marker below relies on it.
  const fs::path unit = folder.path() / "TarveskOXEService.service";
  std::ofstream(unit) << *serviceUnitText("Tarvesk TCP Client (OXE) Service",
                                          "/opt/drennik/drennik", GetParam());
  const fs::path report = folder.path() / "report";
  // A shell is needed for the redirection, and the single quotes keep the temporary paths whole.
  // Errors go into the report too, so that a skip can show them.
  const std::string command = "systemd-analyze security --offline=true --no-pager '" +
                              unit.string() + "' > '" + report.string() + "' 2>&1";
  const int status = runProgram({"sh", "-c", command}, true);
  std::ifstream in(report);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "Overall exposure level for TarveskOXEService.service: ";
  const auto at = text.find(marker);
  // Without the marker there is no figure to judge, so the exit status serves only the skip
  // message.
  if (at == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze security --offline cannot run here (status " << status
                 << "): " << text;
  }
  // Reading stops after the number, so a rating word behind it does no harm.
  const double exposure = std::stod(text.substr(at + marker.size()));
  // The scale runs from 0 to 10, and lower means less exposed.
  EXPECT_LE(exposure, 2.0) << text;
}

INSTANTIATE_TEST_SUITE_P(Users, SystemdAnalyzeSecurity, ::testing::Values("", "drennik"),
                         [](const auto& info) {
                           // A test name cannot be empty, so the case without a user is called
                           // root.
                           return info.param.empty() ? std::string("root") : info.param;
                         });

}  // namespace
}  // namespace drennik::posix
