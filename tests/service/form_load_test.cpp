/*
 * Drives Form_Load of the service class on a fake platform and reads back what the fakes recorded:
 * service-control calls, message boxes, event entries and text for the terminal. The command line
 * goes in before the object is built, and Form_Load then picks the action. One-shot commands and
 * refusals leave the object unloaded with an exit code. A debug or interactive run with a good
 * configuration, or a successful dispatch, leaves it loaded until an end, close or stop event
 * arrives.
 */
#include <gtest/gtest.h>

#include "fakes/fake_platform.h"
#include "service/tcp_client_svc.h"

namespace drennik {
namespace {

using fakes::FakePlatform;

const char* kValidIni =
    "[TCP Service]\nconnection_interval=30\nfile_interval=30\ntimeout_interval=30\n"
    "1=127.0.0.1:1\n";

// Rows of the table fill these members by position, so a member put in the middle would shift the
// values behind it.
struct ArgumentCase {
  const char* name;
  std::string arguments;
  bool running = false;  // the installed service runs
  bool installResult = true;
  bool removeResult = true;
  std::vector<std::string> calls;  // to the service-control component
  std::vector<std::string> boxes;  // message-box texts, in order
  int boxStyle = 0;                // style of the last box
  std::string failure;             // line 1 of a "Load" failure entry, if any
  int exitCode = 0;
  std::string told;  // the start of what the terminal is told, if anything
};

// Test listings show the case name, not the bytes of the case.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class Arguments : public testing::TestWithParam<ArgumentCase> {};

// Outer spaces and letter case do not matter, but the rest has to match whole: "  --InStAlL  "
// installs, while a trailing tab or "--inst" is invalid and gives exit code 2. Three spaces are
// invalid as well; the truly empty command line goes to startDispatching instead.
TEST_P(Arguments, SelectTheActionAndWhatTheUserSees) {
  const ArgumentCase& c = GetParam();
  FakePlatform fake;
  fake.process.arguments = c.arguments;
  fake.serviceControl.running = c.running;
  fake.serviceControl.installResult = c.installResult;
  fake.serviceControl.removeResult = c.removeResult;
  // Set for each case, but the table expects it on the terminal just for the failed --install and
  // --remove; the silent forms tell nothing and show their failure in the exit code.
  fake.serviceControl.failureReason = "no rights";
  // Built after fake and so destroyed before it; the object works on the parts of fake that the
  // test inspects below.
  TCPClientSvc svc(fake.view());
  svc.Form_Load();

  EXPECT_EQ(fake.serviceControl.calls, c.calls);
  std::vector<std::string> boxes;
  for (const auto& box : fake.desktop.boxes) {
    EXPECT_EQ(box.title, "Tarvesk TCP Client (OXE) Service");
    boxes.push_back(box.text);
  }
  EXPECT_EQ(boxes, c.boxes);
  if (!fake.desktop.boxes.empty()) {
    // Rows without a box leave the style untested; in the others 64 goes with success and 48 with
    // failure.
    EXPECT_EQ(static_cast<int>(fake.desktop.boxes.back().style), c.boxStyle);
  }
  std::string failure;
  for (const auto& entry : fake.serviceControl.entries) {
    // Type 1 marks a failure. The warning of a silent removal while the service runs has the same
    // id but type 2, so its row expects no failure.
    if (entry.id == 109 && entry.type == 1) failure = entry.text;
  }
  EXPECT_EQ(failure, c.failure.empty() ? "" : c.failure + "\r\nProcedure: Load");
  EXPECT_FALSE(svc.loaded()) << "every one-shot command and refusal ends the program";
  EXPECT_TRUE(fake.loop.quitCalled);
  EXPECT_EQ(svc.exitCode(), c.exitCode);
  if (c.told.empty()) {
    // front is evaluated only if the assertion fails, which means that there is an entry to show.
    EXPECT_TRUE(fake.desktop.told.empty()) << fake.desktop.told.front();
  } else {
    ASSERT_EQ(fake.desktop.told.size(), 1U);
    EXPECT_EQ(fake.desktop.told[0].rfind(c.told, 0), 0U) << fake.desktop.told[0];
  }
}

// clang-format off
// name, arguments, running, install result, remove result, calls, boxes, style, failure,
// exit code, told
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    testing::Values(
        ArgumentCase{"install", "--install", false, true, true, {"install"},
                     {"Service installed successfully"}, 64, "", 0, ""},
        ArgumentCase{"install_trimmed_mixed_case", "  --InStAlL  ", false, true, true, {"install"},
                     {"Service installed successfully"}, 64, "", 0, ""},
        ArgumentCase{"install_fails", "--install", false, false, true, {"install"},
                     {"Service failed to install"}, 48, "", 1, "drennik: no rights"},
        ArgumentCase{"remove", "--remove", false, true, true, {"isRunning", "remove"},
                     {"Service removed successfully"}, 64, "", 0, ""},
        ArgumentCase{"remove_fails", "--remove", false, true, false, {"isRunning", "remove"},
                     {"Service failed to remove"}, 48, "", 1, "drennik: no rights"},
        ArgumentCase{"remove_while_running", "--remove", true, true, true, {"isRunning"},
                     {"Service failed to remove: service is running"}, 48, "", 1, ""},
        ArgumentCase{"silent_install_fails_quietly", "--silentinstall", false, false, true,
                     {"install"}, {}, 0, "", 1, ""},
        ArgumentCase{"silent_remove_fails_quietly", "--silentremove", false, true, false,
                     {"isRunning", "remove"}, {}, 0, "", 1, ""},
        ArgumentCase{"silent_remove_while_running", "--silentremove", true, true, true,
                     {"isRunning"}, {}, 0, "", 1, ""},
        ArgumentCase{"two_options_are_one_invalid_text", "--install --debug", false, true, true,
                     {}, {}, 0, "Invalid command-line argument", 2,
                     "drennik: Invalid command-line argument: \"--install --debug\""},
        ArgumentCase{"spaces_only_are_invalid_not_empty", "   ", false, true, true, {}, {}, 0,
                     "Invalid command-line argument", 2, "drennik: Invalid command-line argument"},
        ArgumentCase{"tab_is_not_trimmed", "--install\t", false, true, true, {}, {}, 0,
                     "Invalid command-line argument", 2, "drennik: Invalid command-line argument"},
        ArgumentCase{"no_prefix_matching", "--inst", false, true, true, {}, {}, 0,
                     "Invalid command-line argument", 2, "drennik: Invalid command-line argument"},
        ArgumentCase{"empty_starts_dispatching_which_fails", "", false, true, true,
                     {"startDispatching"}, {}, 0, "", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on });

TEST(FormLoad, SecondInstanceIsRefusedBeforeTheCommandLineIsRead) {
  // The list holds commands that would remove, install or start, and the INI file is valid, so the
  // refusal has to come from the other instance and not from a failed start.
  for (const char* arguments : {"--remove", "--install", "--debug", ""}) {
    FakePlatform fake;
    fake.process.anotherInstance = true;
    fake.process.arguments = arguments;
    fake.writeIni(kValidIni);
    TCPClientSvc svc(fake.view());
    svc.Form_Load();
    EXPECT_TRUE(fake.serviceControl.calls.empty()) << arguments;
    EXPECT_TRUE(fake.desktop.boxes.empty()) << arguments;
    ASSERT_EQ(fake.serviceControl.entries.size(), 1U) << arguments;
    EXPECT_EQ(fake.serviceControl.entries[0].text, "Service already running\r\nProcedure: Load");
    // An empty value shows that the refusal comes before the data folder is set.
    EXPECT_TRUE(svc.dataFolder().empty());
    EXPECT_FALSE(svc.loaded());
    EXPECT_EQ(svc.exitCode(), 4);
    ASSERT_EQ(fake.desktop.told.size(), 1U);
    EXPECT_EQ(fake.desktop.told[0].rfind("drennik: Service already running: another instance", 0),
              0U);
  }
}

TEST(FormLoad, SilentRemoveWhileRunningWritesTheTwoLineWarning) {
  FakePlatform fake;
  fake.process.arguments = "--silentremove";
  fake.serviceControl.running = true;
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  // The running service stops the removal, so no call to remove follows the query.
  EXPECT_EQ(fake.serviceControl.calls, std::vector<std::string>{"isRunning"});
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);
  const auto& entry = fake.serviceControl.entries[0];
  EXPECT_EQ(entry.type, 2);
  EXPECT_EQ(entry.id, 109);
  // Unlike the failure entries, this text has no line that names the procedure; its second line
  // tells the user what to do first.
  EXPECT_EQ(entry.text, "Service failed to remove: service is running.\r\nStop service to remove.");
  EXPECT_NE(fake.logText().find("Stop service to remove."), std::string::npos);
}

TEST(FormLoad, FailingServiceControlCallIsReportedUnderLoad) {
  FakePlatform fake;
  fake.process.arguments = "--remove";
  // The exception must not leave Form_Load: it becomes an entry under Load, with its message as
  // the first line.
  fake.serviceControl.isRunningThrows = true;
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);
  EXPECT_EQ(fake.serviceControl.entries[0].text, "service manager unreachable\r\nProcedure: Load");
  EXPECT_FALSE(svc.loaded());
}

TEST(FormLoad, DataFolderIsTheProgramFolderAndData) {
  FakePlatform fake;
  fake.process.arguments = "--silentinstall";
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  EXPECT_EQ(svc.dataFolder(), fake.folder.str() + "/data/");
  EXPECT_TRUE(fake.desktop.taskVisible);
}

TEST(FormLoad, DebugWithFailingStartEndsAfterTheStartFailure) {
  FakePlatform fake;
  // No INI file is written in this test, which makes the start fail.
  fake.process.arguments = "--debug";
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  // A single entry means that the failure is reported under oSVC_Start, where it arose, and not
  // once more under Load.
  ASSERT_EQ(fake.serviceControl.entries.size(), 1U);
  EXPECT_EQ(fake.serviceControl.entries[0].text,
            "INI file not found: " + fake.folder.str() + "/drennik.ini\r\nProcedure: oSVC_Start");
  EXPECT_FALSE(svc.loaded());
  EXPECT_EQ(svc.exitCode(), 1);
  EXPECT_EQ(fake.desktop.told, std::vector<std::string>{"drennik: the start failed: INI file not "
                                                        "found: " +
                                                        fake.folder.str() + "/drennik.ini"});
}

TEST(FormLoad, DebugWithGoodStartKeepsRunningWithoutWindowUntilEnded) {
  FakePlatform fake;
  fake.process.arguments = "--debug";
  fake.writeIni(kValidIni);
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  EXPECT_TRUE(svc.loaded());
  EXPECT_FALSE(fake.desktop.windowShown);
  EXPECT_TRUE(fake.serviceControl.calls.empty());
  // Form_Load has returned while the program stays loaded; what ends it is the callback left with
  // the desktop, which has to be set before the test can call it.
  ASSERT_TRUE(fake.desktop.foregroundEnd);
  fake.desktop.foregroundEnd();  // SIGTERM
  EXPECT_FALSE(svc.loaded());
  EXPECT_FALSE(svc.tmrConnectTCP().enabled());
}

TEST(FormLoad, InteractiveShowsTheWindowBeforeStartingAndClosingItUnloads) {
  FakePlatform fake;
  fake.process.arguments = "--interactive";
  fake.writeIni(kValidIni);
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  EXPECT_TRUE(fake.desktop.windowShown);
  EXPECT_EQ(fake.desktop.caption, "Tarvesk TCP Client (OXE) Service");
  EXPECT_EQ(fake.desktop.info,
            "Tarvesk Zuvuveze TCP Client (OXE) Service running in interactive mode. Use this "
            "mode only for debuging purposes.");
  EXPECT_EQ(fake.desktop.windowPasses, 1);
  ASSERT_FALSE(fake.desktop.mirrored.empty());
  // The first mirrored message is that of the attempted start, so the window was there in time to
  // receive it.
  EXPECT_EQ(fake.desktop.mirrored[0].rfind("Service attempted to start", 0), 0U);
  EXPECT_TRUE(svc.loaded());
  fake.desktop.windowClose();
  EXPECT_FALSE(svc.loaded());
}

TEST(ServiceDispatching, StartAndStopEventsRunTheServiceAndTheShutdown) {
  FakePlatform fake;
  // Makes the dispatch succeed. Form_Load then returns with the program loaded, and the test plays
  // the service manager by calling the start and stop events itself.
  fake.serviceControl.dispatchResult = true;
  fake.writeIni(kValidIni);
  TCPClientSvc svc(fake.view());
  svc.Form_Load();
  ASSERT_EQ(fake.serviceControl.dispatched, &svc);
  EXPECT_TRUE(svc.loaded());
  // Begins as false, so a start that does not report its success fails the test.
  bool success = false;
  svc.oSVC_Start(success);
  EXPECT_TRUE(success);
  EXPECT_TRUE(svc.tmrFileTimer().enabled());
  svc.oSVC_Stop();
  EXPECT_FALSE(svc.loaded());
  EXPECT_FALSE(svc.tmrFileTimer().enabled());
}

}  // namespace
}  // namespace drennik
