/*
 * Drives the start of the service against a fake platform and checks what it leaves behind:
 * settings, links, link slots, commands, timers, the data folder and the event log. The
 * ServiceStart tests go through start(), which loads the form and then raises the start event, or
 * build a second platform of their own; StartFailure pairs a broken INI with the report it must
 * cause. Together they fix the sequence of a start: settings, links, commands, timers and start-up
 * event, then the data folder. A failure stops the sequence where it stands, so the number and
 * order of log entries matter as much as their texts.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"
#include "version.h"

namespace drennik {
namespace {

using namespace std::string_literals;
using fakes::EventLogEntry;
using fakes::FakePlatform;

const std::string kStartedLine = "Service attempted to start with the following settings:";

class ServiceStart : public testing::Test {
 protected:
  // Loads the form in service mode, so that DataFolder is set, and raises
  // the start event as the service manager would.
  bool start(const std::string& ini) {
    // An empty `ini` writes no file, so a test can leave the INI missing or put something else at
    // that path first, as the directory and the copied sample do.
    if (!ini.empty()) fake.writeIni(ini);
    fake.serviceControl.dispatchResult = true;
    svc.Form_Load();
    // In service mode Form_Load hands the object to the dispatcher and does not start it; the
    // start comes from the oSVC_Start call below. A mismatch here means the form took another
    // mode.
    EXPECT_EQ(fake.serviceControl.dispatched, &svc);
    // Begins as false, so a true result must have been written by oSVC_Start itself.
    bool success = false;
    svc.oSVC_Start(success);
    return success;
  }

  std::string iniPath(const std::string& name = "drennik.ini") const {
    return fake.folder.str() + "/" + name;
  }

  // The whole text of the start-up event. The version is built from the constants, so a new
  // version number does not break the comparisons.
  std::string startedText(const std::string& name = "drennik.ini") const {
    return kStartedLine + "\r\nVersion:" + std::to_string(version::kMajor) + "." +
           std::to_string(version::kMinor) + "." + std::to_string(version::kRevision) +
           "\r\nINI File: " + iniPath(name);
  }

  const std::vector<EventLogEntry>& entries() const { return fake.serviceControl.entries; }

  // The order of these two matters: `svc` is built from the view of `fake`, and members are
  // destroyed in reverse, so the platform outlives the service that uses it.
  FakePlatform fake;
  TCPClientSvc svc{fake.view()};
};

// The start stops before the settings are filled in: the extension stays empty here, whereas an
// INI with an empty [TCP Service] section would give .dat.
TEST_F(ServiceStart, MissingIniFileFailsWithOneReportAndNoStartUpEvent) {
  EXPECT_FALSE(start(""));
  ASSERT_EQ(entries().size(), 1U);
  EXPECT_EQ(entries()[0].type, 1);
  EXPECT_EQ(entries()[0].id, 109);
  EXPECT_EQ(entries()[0].text, "INI file not found: " + iniPath() + "\r\nProcedure: oSVC_Start");
  EXPECT_FALSE(svc.tmrConnectTCP().enabled());
  EXPECT_FALSE(svc.tmrFileTimer().enabled());
  EXPECT_TRUE(svc.settings().extension.empty());
}

TEST_F(ServiceStart, AnIniFileThatExistsButCannotBeReadIsNotReportedAsMissing) {
  // A directory under the INI's name exists but cannot be read as a file, which separates this
  // report from the one for a missing file.
  std::filesystem::create_directory(iniPath());
  EXPECT_FALSE(start(""));
  ASSERT_EQ(entries().size(), 1U);
  EXPECT_EQ(entries()[0].type, 1);
  const std::string& text = entries()[0].text;
  // rfind with position 0 is a prefix test. The reason after the path is left out of the
  // comparison because its wording depends on the system.
  EXPECT_EQ(text.rfind("INI file cannot be read: " + iniPath() + ": ", 0), 0U) << text;
  EXPECT_NE(text.find("\r\nProcedure: oSVC_Start"), std::string::npos) << text;
  EXPECT_FALSE(svc.tmrConnectTCP().enabled());
}

TEST_F(ServiceStart, IniFileIsNamedAfterTheExecutable) {
  // The name is cut at its first dot, not its last: a.b.exe gives a.ini, not a.b.ini. A name
  // without a dot just gets the ending.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"drennik", "drennik.ini"},
      {"drennik.exe", "drennik.ini"},
      {"a.b.exe", "a.ini"},
      {"svc.x.y", "svc.ini"},
  };
  for (const auto& [exe, ini] : cases) {
    FakePlatform other;
    other.process.exe = exe;
    TCPClientSvc service(other.view());
    bool success = false;
    // No INI is written, so the start fails, and the path in its report shows which name was
    // looked for. A fresh platform per case keeps the entry count at one.
    service.oSVC_Start(success);
    ASSERT_EQ(other.serviceControl.entries.size(), 1U) << exe;
    EXPECT_EQ(other.serviceControl.entries[0].text,
              "INI file not found: " + other.folder.str() + "/" + ini + "\r\nProcedure: oSVC_Start")
        << exe;
  }
}

// What a start must produce when the INI sets none of these values. The checks are non-fatal, so
// one run shows each default that differs.
void expectDefaultSettings(const ServiceSettings& settings) {
  EXPECT_EQ(settings.extension, ".dat");
  EXPECT_EQ(settings.file_interval, 120);
  EXPECT_EQ(settings.connection_interval, 180);
  EXPECT_FALSE(settings.debug_mode);
  EXPECT_EQ(settings.eliminate_nonascii, 1);
  EXPECT_TRUE(settings.eliminate_0);
  EXPECT_EQ(settings.timeout_interval, 180);
}

TEST_F(ServiceStart, SettingsOnlyGiveDefaultsNoLinksAndOneSlot) {
  ASSERT_TRUE(start("[TCP Service]\n[Commands]\n"));

  expectDefaultSettings(svc.settings());

  EXPECT_EQ(svc.linkTable().size(), 0U);
  // The slots are addressed by link index and run from 0 to the highest one, so even without links
  // slot 0 is there.
  EXPECT_EQ(svc.linkSlots().size(), 1U);

  const CommandTable& commands = svc.commandTable();
  EXPECT_EQ(commands.size(), 8U);
  // The s suffix keeps the zero bytes: a plain literal converted to std::string would end at the
  // first one and compare as empty.
  EXPECT_EQ(commands["OnConnect"], "\x00\x01\x53"s);
  EXPECT_EQ(commands["OnConnect_Response1"], "\x00\x01\x50"s);
  EXPECT_EQ(commands["OnConnect_Response2"], "\x00\x01\x53"s);
  EXPECT_EQ(commands["OnConnect_Response3"], "\x00\x01\x55"s);
  EXPECT_EQ(commands["INIT_REQ"], "\x00\x02\x00\x00"s);
  EXPECT_EQ(commands["INIT_RSP"], "\x00\x03\x01\x00\x01"s);
  EXPECT_EQ(commands["TEST_REQ"], "\x00\x08TEST_REQ"s);
  EXPECT_EQ(commands["TEST_RSP"], "\x00\x08TEST_RSP"s);
}

TEST_F(ServiceStart, SuccessWritesOneStartUpEventEnablesTimersAndCreatesDataFolder) {
  ASSERT_FALSE(std::filesystem::exists(fake.folder.path() / "data"));
  ASSERT_TRUE(start("[TCP Service]\n1=127.0.0.1\n"));

  ASSERT_EQ(entries().size(), 1U);
  // Type 0 with id 110 marks the start-up event. Failures are type 1 and warnings type 2, both
  // with id 109.
  EXPECT_EQ(entries()[0].type, 0);
  EXPECT_EQ(entries()[0].id, 110);
  EXPECT_EQ(entries()[0].text, startedText());
  EXPECT_TRUE(svc.tmrConnectTCP().enabled());
  EXPECT_TRUE(svc.tmrFileTimer().enabled());
  EXPECT_TRUE(std::filesystem::is_directory(fake.folder.path() / "data"));
  EXPECT_EQ(fake.sockets.at(1).connects, 0);  // the first sweep connects
}

// Creating the folder must accept one that is already there: its content survives and the start-up
// event stays the sole entry.
TEST_F(ServiceStart, ExistingDataFolderIsKept) {
  std::filesystem::create_directory(fake.folder.path() / "data");
  fake.folder.write("data/kept.txt", "x");
  ASSERT_TRUE(start("[TCP Service]\n1=pbx\n"));
  EXPECT_EQ(fake.folder.read("data/kept.txt"), "x");
  EXPECT_EQ(entries().size(), 1U);
}

TEST_F(ServiceStart, DataFolderThatCannotBeCreatedFailsAfterTheStartUpEvent) {
  // A regular file named data blocks the creation of the folder. This step comes after the
  // start-up event and the timers, so the log holds two entries and both timers stay enabled
  // although the start returns false.
  fake.folder.write("data", "a file in the folder's place");
  EXPECT_FALSE(start("[TCP Service]\n1=pbx\n"));
  ASSERT_EQ(entries().size(), 2U);
  EXPECT_EQ(entries()[0].text, startedText());
  EXPECT_EQ(entries()[1].type, 1);
  EXPECT_NE(entries()[1].text.find("\r\nProcedure: oSVC_Start"), std::string::npos);
  EXPECT_TRUE(svc.tmrConnectTCP().enabled());
  EXPECT_TRUE(svc.tmrFileTimer().enabled());
}

// Values chosen at the edges of the conversions. Halves go to the even neighbour: 2.5 becomes 2
// and 31.5 becomes 32. A file_interval of 10 is raised to 30, and a connection_interval of -45
// loses its sign. A debug_mode of 0.01 must count as true; rounding it to a whole number first
// would give 0 and lose it.
TEST_F(ServiceStart, SettingsAreConvertedByTheirRules) {
  ASSERT_TRUE(
      start("[TCP Service]\n"
            "extension=.txt\n"
            "file_interval=10\n"
            "connection_interval=-45\n"
            "debug_mode=0.01\n"
            "eliminate_nonascii=2.5\n"
            "eliminate_0=0\n"
            "timeout_interval=31.5\n"));
  const ServiceSettings& settings = svc.settings();
  EXPECT_EQ(settings.extension, ".txt");
  EXPECT_EQ(settings.file_interval, 30);
  EXPECT_EQ(settings.connection_interval, 45);
  EXPECT_TRUE(settings.debug_mode);
  EXPECT_EQ(settings.eliminate_nonascii, 2);
  EXPECT_FALSE(settings.eliminate_0);
  EXPECT_EQ(settings.timeout_interval, 32);
}

// Keys are rounded before they are judged: 1.6 becomes link 2, while 0.4 becomes 0 and is passed
// over like -3 and the non-numeric names. The table keeps the order of the file, so link 7 stands
// before link 2. A value without a port gets 1201.
TEST_F(ServiceStart, LinksComeFromNumberedKeysInFileOrder) {
  ASSERT_TRUE(
      start("[TCP Service]\n"
            "7=10.0.0.7:2000\n"
            "extension=.dat\n"
            "1.6=pbx-b\n"
            "0.4=not a link\n"
            "-3=not a link\n"
            "name=not a link\n"));

  const auto& links = svc.linkTable().links();
  ASSERT_EQ(links.size(), 2U);
  EXPECT_EQ(links[0]->index(), 7);
  EXPECT_EQ(links[0]->remoteHost(), "10.0.0.7");
  EXPECT_EQ(links[0]->remotePort(), 2000);
  EXPECT_EQ(links[1]->index(), 2);
  EXPECT_EQ(links[1]->remoteHost(), "pbx-b");
  EXPECT_EQ(links[1]->remotePort(), 1201);
  // Compares addresses: the table refers to the very socket object the platform made for index 7,
  // not to a copy.
  EXPECT_EQ(&fake.sockets.at(7), links[0]);
  EXPECT_EQ(fake.sockets.made.size(), 2U);

  // The highest index is 7, so there are eight slots, including those of the indexes without a
  // link.
  ASSERT_EQ(svc.linkSlots().size(), 8U);
  for (const LinkSlot& slot : svc.linkSlots()) {
    EXPECT_FALSE(slot.outputStream);
    EXPECT_FALSE(slot.fileOpen);
    EXPECT_FALSE(slot.active);
  }
}

TEST_F(ServiceStart, EveryLinkIndexUpTo32767) {
  std::string ini = "[TCP Service]\n";
  // Written from the highest index down, so that a table sorted by index would fail the check on
  // its front element.
  for (int index = 32767; index >= 1; --index) {
    ini += std::to_string(index) + "=pbx" + std::to_string(index) + "\n";
  }
  ASSERT_TRUE(start(ini));
  EXPECT_EQ(svc.linkTable().size(), 32767U);
  // One more than the number of links, because slot 0 exists as well.
  EXPECT_EQ(svc.linkSlots().size(), 32768U);
  EXPECT_EQ(svc.linkTable().links().front()->index(), 32767);
  EXPECT_EQ(fake.sockets.at(32767).remoteHost(), "pbx32767");
}

// Ties the sample file to the code: changing a default, or a value in the sample, without the
// other fails here.
TEST_F(ServiceStart, SampleIniStartsWithTheDefaultsAndOneLink) {
  // Found relative to this source file, so the source tree must be reachable when the test runs.
  const auto sample = std::filesystem::path(__FILE__).parent_path() / "../../config/drennik.ini";
  std::filesystem::copy_file(sample, fake.folder.path() / "drennik.ini");
  ASSERT_TRUE(start(""));

  expectDefaultSettings(svc.settings());
  ASSERT_EQ(svc.linkTable().size(), 1U);
  EXPECT_EQ(fake.sockets.at(1).remoteHost(), "127.0.0.1");
  EXPECT_EQ(fake.sockets.at(1).remotePort(), 1201);
  EXPECT_EQ(svc.commandTable()["TEST_REQ"], "\x00\x08TEST_REQ"s);
  EXPECT_EQ(svc.commandTable()["OnConnect_Response3"], "\x00\x01\x55"s);
}

// One row of the failure table. `what` also becomes the test's name through caseName, so two rows
// must still differ once punctuation and the capitals of first letters are evened out.
struct FailureCase {
  const char* what;
  std::string ini;
  std::string description;  // line 1 of the report
  bool exact;               // false: line 1 contains `description`
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name instead of
// the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

// "links in file order" becomes LinksInFileOrder.
std::string caseName(const std::string& what) {
  // GoogleTest does not accept spaces or punctuation in parameter names, so they are dropped and
  // merely mark the next letter as a capital: "one host, two ports" gives OneHostTwoPorts. The
  // casts are needed because the <cctype> functions are undefined for negative char values.
  std::string name;
  bool wordStart = true;
  for (const char c : what) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return name;
}

class StartFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, ReportsTheFirstWrongEntry) {
  const FailureCase& c = GetParam();
  FakePlatform fake;
  fake.writeIni(c.ini);
  TCPClientSvc service(fake.view());
  bool success = false;
  // Raised without Form_Load, which is what sets DataFolder; these cases fail before the folder is
  // needed.
  service.oSVC_Start(success);
  EXPECT_FALSE(success);
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);  // no start-up event
  const EventLogEntry& entry = fake.serviceControl.entries[0];
  EXPECT_EQ(entry.type, 1);
  EXPECT_EQ(entry.id, 109);
  const std::string suffix = "\r\nProcedure: oSVC_Start";
  // Fatal on purpose: with a shorter text the subtraction below would wrap around.
  ASSERT_TRUE(entry.text.ends_with(suffix)) << entry.text;
  const std::string line1 = entry.text.substr(0, entry.text.size() - suffix.size());
  if (c.exact) {
    EXPECT_EQ(line1, c.description);
  } else {
    EXPECT_NE(line1.find(c.description), std::string::npos) << line1;
  }
  EXPECT_FALSE(service.tmrConnectTCP().enabled());
  EXPECT_FALSE(service.tmrFileTimer().enabled());

  // The unload after a failed start has nothing of its own to report, whichever
  // step the start stopped at.
  service.Unload();
  EXPECT_EQ(fake.serviceControl.entries.size(), 1U) << fake.serviceControl.entries.back().text;
}

// The later rows hold two faults each and fix which is reported. Settings come first, so the 1e400
// timeout wins over the link a:b:c above it. Links follow in file order, and within a link the
// index is checked before the value and the value before a repeated host. Commands come last, in
// table order: OnConnect's bad G is reported although INIT_RSP stands earlier in the file. Hosts
// are compared without regard to case or port, and keys by number, so 1 and 01 collide.
INSTANTIATE_TEST_SUITE_P(
    Inis, StartFailure,
    testing::Values(
        FailureCase{"interval overflow", "[TCP Service]\nfile_interval=2147483648\n",
                    "file_interval", false},
        FailureCase{"whole number overflow", "[TCP Service]\neliminate_nonascii=40000\n",
                    "eliminate_nonascii", false},
        FailureCase{"link index above 32767", "[TCP Service]\n32768=pbx\n", "32768", false},
        FailureCase{"link index beyond 32 bits", "[TCP Service]\n2147483648=pbx\n", "2147483648",
                    false},
        FailureCase{"link index twice", "[TCP Service]\n1=pbx-a\n01=pbx-b\n",
                    "Link index 1 is configured twice", false},
        FailureCase{"empty link value", "[TCP Service]\n1=\n", "Invalid IP: ", true},
        FailureCase{"three pieces", "[TCP Service]\n1=a:b:c\n", "Invalid IP: a:b:c", true},
        FailureCase{"port missing", "[TCP Service]\n1=pbx:\n", "not a number", false},
        FailureCase{"port not a number", "[TCP Service]\n1=pbx:12ab\n", "\"12ab\" is not a number",
                    false},
        FailureCase{"port beyond 32 bits", "[TCP Service]\n1=pbx:2147483648\n", "overflow", false},
        FailureCase{"hosts differ in case", "[TCP Service]\n1=PBX.lan\n2=pbx.LAN\n", "pbx.LAN",
                    false},
        FailureCase{"one host, two ports", "[TCP Service]\n1=pbx:1201\n2=pbx:1202\n", "pbx", false},
        FailureCase{"empty command", "[Commands]\nOnConnect=\n", "Unclosed quotation marks", true},
        FailureCase{"one quote", "[Commands]\nTEST_REQ=0008\"TEST_REQ\n",
                    "Unclosed quotation marks", true},
        FailureCase{"three quotes", "[Commands]\nTEST_RSP=\"a\"\"\n", "Unclosed quotation marks",
                    true},
        FailureCase{"bad hex", "[Commands]\nINIT_REQ=00G2\n", "'G' at position 3", false},
        // The first failure in the order of the sequence wins.
        FailureCase{"settings before links", "[TCP Service]\n1=a:b:c\ntimeout_interval=1e400\n",
                    "timeout_interval", false},
        FailureCase{"links in file order", "[TCP Service]\n2=x:y:z\n1=\n", "Invalid IP: x:y:z",
                    true},
        FailureCase{"index before value", "[TCP Service]\n40000=a:b:c\n", "40000", false},
        FailureCase{"value before host", "[TCP Service]\n1=pbx\n2=PBX:1:2\n", "Invalid IP: PBX:1:2",
                    true},
        FailureCase{"links before commands", "[TCP Service]\n1=a:b:c\n[Commands]\nOnConnect=\"\n",
                    "Invalid IP: a:b:c", true},
        FailureCase{"commands in table order", "[Commands]\nINIT_RSP=\"\nOnConnect=0G\n", "'G'",
                    false}),
    [](const auto& info) { return caseName(info.param.what); });

// Link 2 fails after link 1 is complete. What was done up to then stays: the .txt extension, link
// 1 in the table and both sockets. The commands and slots belong to later steps and are still
// empty.
TEST_F(ServiceStart, FailedStartUndoesNothing) {
  EXPECT_FALSE(start("[TCP Service]\nextension=.txt\n1=pbx\n2=a:b:c\n"));
  EXPECT_EQ(svc.settings().extension, ".txt");
  ASSERT_EQ(svc.linkTable().size(), 1U);
  EXPECT_EQ(fake.sockets.made.size(), 2U);  // link 2's element was made before its value failed
  EXPECT_EQ(fake.sockets.at(1).remoteHost(), "pbx");
  EXPECT_TRUE(svc.commandTable().empty());
  EXPECT_TRUE(svc.linkSlots().empty());
}

TEST_F(ServiceStart, EmptyCommandsGetOneWarningNamingEach) {
  // A pair of quotes with nothing inside is a valid, empty command, unlike a value with no quotes,
  // which fails the start. TEST_REQ has two such pairs, which join to an empty command as well.
  ASSERT_TRUE(start(
      "[TCP Service]\n1=pbx\n[Commands]\nINIT_RSP=\"\"\nOnConnect=\"\"\nTEST_REQ=\"\"\"\"\n"));
  ASSERT_EQ(entries().size(), 2U);
  EXPECT_EQ(entries()[0].text, startedText());
  EXPECT_EQ(entries()[1].type, 2);
  EXPECT_EQ(entries()[1].id, 109);
  // The names follow the command table, not the file, where INIT_RSP stands before OnConnect.
  EXPECT_EQ(entries()[1].text,
            "Empty commands in the INI file: OnConnect, INIT_RSP, TEST_REQ\r\n"
            "An empty command matches no data received and sends nothing.");
  EXPECT_TRUE(svc.commandTable()["TEST_REQ"].empty());
}

// An INI the reader finds nothing in starts, and must not do so silently.
TEST_F(ServiceStart, NoLinkGetsAWarningInTheLogAndTheEventLogInEveryMode) {
  const std::string warning =
      "No link is configured: the service runs and connects to nothing.\r\n"
      "A link is a key from 1 to 32767 in [TCP Service], such as 1=192.0.2.1:1201.";
  ASSERT_TRUE(start("[TCP Service]\nfile_interval=60\n"));
  ASSERT_EQ(entries().size(), 2U);
  EXPECT_EQ(entries()[1].type, 2);
  EXPECT_EQ(entries()[1].text, warning);
  EXPECT_NE(fake.logText().find("No link is configured"), std::string::npos) << fake.logText();

  // In these modes Form_Load performs the start itself, so no start event is raised here. The
  // warning must be the last entry.
  for (const char* arguments : {"--debug", "--interactive"}) {
    FakePlatform other;
    other.writeIni("[TCP Service]\n");
    other.process.arguments = arguments;
    TCPClientSvc otherSvc(other.view());
    otherSvc.Form_Load();
    ASSERT_FALSE(other.serviceControl.entries.empty()) << arguments;
    EXPECT_EQ(other.serviceControl.entries.back().text, warning) << arguments;
    EXPECT_NE(other.logText().find("No link is configured"), std::string::npos) << arguments;
  }
}

// A single entry proves that the link was found: had the reader missed the line ends or the
// encoding, the warning about no link would be the second.
TEST_F(ServiceStart, AUtf16IniWithCrOnlyLineEndsStartsItsLinksWithoutTheWarning) {
  const std::string text = "[TCP Service]\r1=pbx-one:1201\r";
  std::string bytes = "\xFF\xFE";
  // Makes UTF-16 little-endian from ASCII, matching the byte order mark above: the character, then
  // a zero byte. The braces matter, since std::string(c, '\0') would mean c zero bytes.
  for (const char c : text) bytes += std::string{c, '\0'};
  ASSERT_TRUE(start(bytes));
  ASSERT_EQ(svc.linkTable().size(), 1U);
  EXPECT_EQ(fake.sockets.at(1).remoteHost(), "pbx-one");
  EXPECT_EQ(fake.sockets.at(1).remotePort(), 1201);
  EXPECT_EQ(entries().size(), 1U);
}

TEST_F(ServiceStart, OpenFileLimitTooLowForTheLinksGetsAWarningWithTheLimitNeeded) {
  std::string ini = "[TCP Service]\n";
  for (int link = 1; link <= 100; ++link) {
    ini += std::to_string(link) + "=pbx-" + std::to_string(link) + "\n";
  }
  // Exactly the limit needed, 2 * 100 + 64 = 264, must pass without a warning; the 200 used below
  // falls short of it.
  fake.process.fileLimit = descriptorsNeeded(100);  // enough
  ASSERT_TRUE(start(ini));
  EXPECT_EQ(entries().size(), 1U);

  FakePlatform low;
  low.process.fileLimit = 200;
  low.writeIni(ini);
  low.process.arguments = "--debug";
  TCPClientSvc lowSvc(low.view());
  lowSvc.Form_Load();
  ASSERT_EQ(low.serviceControl.entries.size(), 2U);
  EXPECT_EQ(low.serviceControl.entries[1].type, 2);
  EXPECT_EQ(low.serviceControl.entries[1].text,
            "The open-file limit of 200 cannot hold 100 links\r\n"
            "Raise it to at least 264: two descriptors per link and 64 for the service itself.");
  EXPECT_TRUE(lowSvc.tmrConnectTCP().enabled()) << "a warning, not a failed start";
}

}  // namespace
}  // namespace drennik
