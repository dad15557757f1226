/*
 * Runs the configuration check on small INI texts and holds its findings against a table, then
 * starts the service on the same text to see that the two agree. A case goes through a temporary
 * file, the INI reader and CheckConfiguration; the findings are then turned into short strings for
 * the comparison. Their order matters, because the first error has to be the one the start
 * reports. Two further tests take the sample configuration and the formatted report.
 */
#include "service/configuration_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/started_service.h"

namespace drennik {
namespace {

// Filled by position in the table. An empty findings list means that the check must find nothing.
struct CheckCase {
  const char* name;
  std::string ini;
  // "line:E text" or "line:W text" per finding, in the order the check
  // meets them; the text is matched as a prefix of where + ": " + text.
  std::vector<std::string> findings;
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// Puts the text through a real file, so a finding's line is a line of that file, counted from 1.
// The load is tested with EXPECT because a fatal ASSERT does not compile in a function that
// returns a value.
std::vector<Finding> check(const support::TempFolder& folder, const std::string& text) {
  folder.write("drennik.ini", text);
  const auto files = support::nativeFileSystem();
  IniFile ini(*files);
  ini.setPath(folder.str() + "/drennik.ini");
  EXPECT_EQ(ini.load(), 1);
  return CheckConfiguration(ini);
}

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, ListsEveryProblemAndFailsExactlyWhereTheStartFails) {
  const CheckCase& c = GetParam();
  support::TempFolder folder;
  const std::vector<Finding> findings = check(folder, c.ini);
  // The loop below indexes both lists with one counter, so unequal sizes have to end the test
  // here.
  ASSERT_EQ(findings.size(), c.findings.size()) << formatFindings("drennik.ini", findings);
  for (std::size_t at = 0; at < findings.size(); ++at) {
    const Finding& f = findings[at];
    // Builds the notation of the table. A text that begins with a bracket already names its place,
    // so where is left out: "7:E [TCP Service] link 2: port" would otherwise name the section
    // twice. A stray line has an empty where and shows its text alone.
    const std::string shown =
        std::to_string(f.line) + (f.severity == Finding::Severity::kError ? ":E " : ":W ") +
        (f.where.empty() || f.text.starts_with("[") ? "" : f.where + ": ") + f.text;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test; a row may thus stop before the details of a long message.
    EXPECT_EQ(shown.rfind(c.findings[at], 0), 0U) << shown << "\nexpected " << c.findings[at];
  }

  // The start itself, on the same file: it fails with the first error.
  fakes::StartedService started(c.ini);
  const Finding* firstError = nullptr;
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::kError) {
      firstError = &f;
      break;
    }
  }
  std::string startFailure;
  for (const auto& entry : started.entries()) {
    // Keeps the first line of the entry, which holds the reason. Without a line break find gives
    // npos and the whole text is kept. If several entries have this id, the last one counts.
    if (entry.id == 109) startFailure = entry.text.substr(0, entry.text.find("\r\n"));
  }
  // Covers both directions: a file the check lets through has to load, and one it condemns must
  // not.
  EXPECT_EQ(startWouldFail(findings), !started.svc->loaded());
  if (firstError != nullptr) {
    // The start's message has to be the beginning of the check's text, so the check is free to add
    // details after it but not to word the failure otherwise.
    EXPECT_EQ(firstError->text.rfind(startFailure, 0), 0U)
        << "start: " << startFailure << "\ncheck: " << firstError->text;
  }
}

const std::string kLink = "[TCP Service]\n1=192.0.2.1\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Check,
    testing::Values(
        CheckCase{"one_link_is_clean", kLink, {}},
        CheckCase{"no_link", "[TCP Service]\nfile_interval=60\n",
                  {"0:W [TCP Service]: no link is configured"}},
        CheckCase{"unknown_section_holds_the_links",
                  "[TCP Services]\n1=192.0.2.1\n[Commands]\n",
                  {"0:W [TCP Service]: no link is configured",
                   "1:W [TCP Services]: unknown section"}},
        CheckCase{"misspelt_setting", kLink + "file_intervall=30\n",
                  {"3:W [TCP Service] file_intervall: unknown key"}},
        CheckCase{"setting_without_a_number",
                  kLink + "file_interval=two minutes\ndebug_mode=yes\neliminate_nonascii=none\n",
                  {"3:W [TCP Service] file_interval: \"two minutes\" does not begin with a number: "
                   "it reads as 0, so the interval is 30 s",
                   "4:W [TCP Service] debug_mode: \"yes\" does not begin with a number: it reads "
                   "as 0 (off)",
                   "5:W [TCP Service] eliminate_nonascii: \"none\" does not begin with a number: "
                   "it reads as 0, which selects no filter"}},
        CheckCase{"intervals_raised_negative_and_never_reached",
                  kLink + "file_interval=10\nconnection_interval=40000\ntimeout_interval=-45\n",
                  {"3:W [TCP Service] file_interval: \"10\" is below 30: it is raised to 30 s",
                   "4:W [TCP Service] connection_interval: 40000 is above 32767",
                   "5:W [TCP Service] timeout_interval: \"-45\" is negative: it counts as 45 s"}},
        CheckCase{"disk_reserve_negative",
                  kLink + "disk_reserve_mb=-8\n",
                  {"3:W [TCP Service] disk_reserve_mb: \"-8\" is negative: it counts as 0, so no "
                   "disk reserve is kept"}},
        CheckCase{"disk_reserve_without_a_number", kLink + "disk_reserve_mb=lots\n",
                  {"3:W [TCP Service] disk_reserve_mb: \"lots\" does not begin with a number: it "
                   "reads as 0, so no disk reserve is kept"}},
        CheckCase{"disk_reserve_too_large", kLink + "disk_reserve_mb=2000000\n",
                  {"3:E [TCP Service] disk_reserve_mb: numeric overflow: \"2000000\" MiB is above "
                   "the largest reserve of 1048576 MiB"}},
        CheckCase{"setting_given_twice", kLink + "file_interval=60\nFILE_INTERVAL=90\n",
                  {"4:W [TCP Service] FILE_INTERVAL: given again: only the first one, at line 3"}},
        CheckCase{"extension_without_dot", kLink + "extension=dat\n",
                  {"3:W [TCP Service] extension: \"dat\" does not begin with a dot: finished "
                   "files are named like 3_20240305140709dat"}},
        CheckCase{"extension_vrk_without_dot", kLink + "extension=vrk\n",
                  {"3:W [TCP Service] extension: \"vrk\" does not begin with a dot: finished "
                   "files are named like 3_20240305140709vrk"}},
        CheckCase{"extension_making_overlong_names",
                  kLink + "extension=." + std::string(240, 'x') + "\n",
                  {"3:E [TCP Service] extension: Invalid extension: its 241 bytes make final "
                   "names of up to 261 bytes, past the 255 a file name may have"}},
        CheckCase{"extension_of_the_working_files", kLink + "extension=.VRK\n",
                  {"3:E [TCP Service] extension: Invalid extension: .VRK (finished files would "
                   "keep the working extension vrk and never be handed over)"}},
        CheckCase{"every_failure_of_the_start",
                  "[TCP Service]\n"
                  "timeout_interval=2147483648\n"  // 2
                  "eliminate_nonascii=40000\n"     // 3
                  "32768=a\n"                      // 4
                  "1=a:1:2\n"                      // 5
                  "01=b\n"                         // 6
                  "2=c:\n"                         // 7
                  "3=Host\n"                       // 8
                  "4=host:5\n"                     // 9
                  "[Commands]\n"
                  "OnConnect=\"\n"                 // 11
                  "INIT_REQ=0G\n",                 // 12
                  {"3:E [TCP Service] eliminate_nonascii: numeric overflow",
                   "2:E [TCP Service] timeout_interval: numeric overflow",
                   "4:E [TCP Service] key 32768: numeric overflow",
                   "5:E [TCP Service] 1: Invalid IP: a:1:2 (a link is a host",
                   "6:E [TCP Service] 01: Link index 1 is configured twice",
                   "7:E [TCP Service] link 2: port \"\" is not a number",
                   "9:E [TCP Service] 4: Host host is configured for two links (key exists "
                   "already); link 3 names it at line 8",
                   "11:E [Commands] OnConnect: Unclosed quotation marks (1 double quote;",
                   "12:E [Commands] INIT_REQ: "}},
        CheckCase{"link_oddities",
                  kLink + "2=:2000\n3=192.0.2.3:70000\n0.4=x\n-3=y\n",
                  {"3:W [TCP Service] 2: the host is empty",
                   "4:W [TCP Service] 3: port 70000 lies outside 1 to 65535",
                   "5:W [TCP Service] 0.4: unknown key", "6:W [TCP Service] -3: unknown key"}},
        CheckCase{"commands_that_decode_to_nothing_or_are_unknown",
                  kLink + "[Commands]\nTEST_RSP=\"\"\nOnConnect_Response1=\"\"\nTEST-REQ=1\n"
                          "OnConnect=0001\nonconnect=0002\n",
                  {"6:W [Commands] TEST-REQ: unknown key",
                   "8:W [Commands] onconnect: given again",
                   "5:W [Commands] OnConnect_Response1: the value \"\" decodes to no bytes: it "
                   "matches nothing",
                   "4:W [Commands] TEST_RSP: the value \"\" decodes to no bytes: nothing is sent"}},
        CheckCase{"status_endpoint_on_loopback", kLink + "[Status]\nlisten=127.0.0.1:9187\n", {}},
        CheckCase{"status_endpoint_for_every_address",
                  kLink + "[status]\nLISTEN=:9187\nport=9187\n",
                  {"5:W [Status] port: unknown key",
                   "4:W [Status] LISTEN: listens beyond this machine: anyone who reaches 0.0.0.0"}},
        CheckCase{"status_endpoint_without_a_port", kLink + "[Status]\nlisten=localhost\n",
                  {"4:E [Status] listen: \"localhost\" is not host:port"}},
        CheckCase{"status_endpoint_port_out_of_range", kLink + "[Status]\nlisten=[::1]:0\n",
                  {"4:E [Status] listen: port 0 is out of range: 1 to 65535"}},
        CheckCase{"status_endpoint_ipv6_without_brackets", kLink + "[Status]\nlisten=::1:9187\n",
                  {"4:E [Status] listen: \"::1:9187\": an IPv6 address stands in brackets"}},
        CheckCase{"stray_lines", "debug_mode=1\n" + kLink + "1 192.0.2.9\n",
                  {"1:W keys before the first section header",
                   "4:W \"1 192.0.2.9\" is neither a section header nor key=value"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(CheckConfiguration, TheSampleIniIsClean) {
  std::ifstream in(DRENNIK_SOURCE_DIR "/config/drennik.ini", std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  const std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the string empty without an exception; stopping here keeps
  // that apart from a real finding.
  ASSERT_FALSE(sample.empty());
  support::TempFolder folder;
  const auto findings = check(folder, sample);
  EXPECT_TRUE(findings.empty()) << formatFindings("drennik.ini", findings);
}

TEST(FormatFindings, SortsByLineAndNamesTheErrorTheStartReports) {
  const std::vector<Finding> findings = {
      {Finding::Severity::kError, 9, "[TCP Service] 4", "Host host is configured twice"},
      {Finding::Severity::kWarning, 3, "[TCP Service] extension", "\"dat\" has no dot"},
      {Finding::Severity::kError, 5, "[TCP Service] 1", "[TCP Service] link 1: port"},
      {Finding::Severity::kWarning, 0, "[TCP Service]", "no link"},
  };
  EXPECT_EQ(formatFindings("/opt/drennik/drennik.ini", findings),
            "/opt/drennik/drennik.ini: warning: [TCP Service]: no link\n"
            "/opt/drennik/drennik.ini:3: warning: [TCP Service] extension: \"dat\" has no dot\n"
            "/opt/drennik/drennik.ini:5: error: [TCP Service] link 1: port\n"
            "/opt/drennik/drennik.ini:9: error: [TCP Service] 4: Host host is configured twice\n"
            "/opt/drennik/drennik.ini: 2 errors, 2 warnings: the start would fail, reporting the "
            "one at line 9\n");
}

}  // namespace
}  // namespace drennik
