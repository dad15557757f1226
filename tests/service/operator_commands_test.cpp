// The commands that only print, and the requests that reach a running
// instance, on the fake platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "fakes/fake_platform.h"
#include "fakes/started_service.h"
#include "service/tcp_client_svc.h"

namespace drennik {
namespace {

using fakes::FakePlatform;
using fakes::StartedService;

// One link and the three intervals at 30, the lowest value the interval rule gives.
const char* kValidIni =
    "[TCP Service]\nconnection_interval=30\nfile_interval=30\ntimeout_interval=30\n"
    "1=127.0.0.1:1\n";

// One run of the program on fakes. The constructor only sets the command line and whether another
// instance exists; load then creates the service and starts it.
struct Program {
  explicit Program(const std::string& arguments, bool anotherInstance = false) {
    fake.process.arguments = arguments;
    fake.process.anotherInstance = anotherInstance;
  }
  int load() {
    // The service is created here and not in the constructor, so a test can still write the INI or
    // change the fakes between the two. It stays in svc afterwards for inspection.
    svc = std::make_unique<TCPClientSvc>(fake.view());
    svc->Form_Load();
    return svc->exitCode();
  }
  FakePlatform fake;
  // Declared after fake so that it is destroyed first, while the fakes it was given still exist.
  std::unique_ptr<TCPClientSvc> svc;
};

TEST(PrintingCommands, WorkBesideARunningInstanceAndLeaveNoTrace) {
  // " --HELP " also shows that outer blanks and case do not matter in the arguments.
  for (const char* arguments : {"--version", " --HELP ", "--check", "--status", "--metrics"}) {
    Program run(arguments, true);
    run.fake.writeIni(kValidIni);
    // The exit code is left unchecked here; the tests below look at it command by command.
    run.load();
    EXPECT_FALSE(run.svc->loaded()) << arguments;
    EXPECT_TRUE(run.fake.serviceControl.entries.empty()) << arguments;
    EXPECT_TRUE(run.fake.serviceControl.calls.empty()) << arguments;
    EXPECT_FALSE(std::filesystem::exists(run.fake.folder.path() / "drennik.log")) << arguments;
    EXPECT_FALSE(std::filesystem::exists(run.fake.folder.path() / "data")) << arguments;
    EXPECT_TRUE(run.fake.desktop.told.empty()) << arguments;
  }
}

TEST(PrintingCommands, VersionAndHelp) {
  Program version("--version");
  EXPECT_EQ(version.load(), 0);
  EXPECT_EQ(version.fake.desktop.output, "drennik 3.0.1 (Tarvesk TCP Client (OXE) Service)\n");

  Program help("--help");
  EXPECT_EQ(help.load(), 0);
  const std::string& text = help.fake.desktop.output;
  EXPECT_EQ(text.rfind("Usage: drennik [OPTION]\n", 0), 0U) << text;
  for (const char* option :
       {"--install", "--remove", "--silentinstall", "--silentremove", "--debug", "--interactive",
        "--check", "--status", "--metrics", "--version", "--help"}) {
    // The blanks around the option tie the match to its own entry in the list, not to a mention
    // inside a sentence.
    EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option;
  }
  EXPECT_NE(text.find("drennik.ini"), std::string::npos);
}

TEST(PrintingCommands, CheckExitsByWhetherTheStartWouldSucceed) {
  Program good("--check");
  good.fake.writeIni(kValidIni);
  EXPECT_EQ(good.load(), 0);
  const std::string path = good.fake.folder.str() + "/drennik.ini";
  EXPECT_EQ(good.fake.desktop.output, path + ": 0 errors, 0 warnings: the start would succeed\n");

  Program bad("--check");
  bad.fake.writeIni("[TCP Service]\n1=a:1:2\n[Commands]\nOnConnect=\"\n");
  EXPECT_EQ(bad.load(), 1);
  EXPECT_NE(bad.fake.desktop.output.find(":2: error: [TCP Service] 1: Invalid IP: a:1:2"),
            std::string::npos)
      << bad.fake.desktop.output;
  EXPECT_NE(bad.fake.desktop.output.find(
                ":4: error: [Commands] OnConnect: Unclosed quotation marks (1 double quote"),
            std::string::npos)
      << bad.fake.desktop.output;

  Program missing("--check");
  EXPECT_EQ(missing.load(), 1);
  // With no file there is no line to name, so the path is followed directly by "error".
  EXPECT_EQ(missing.fake.desktop.output, missing.fake.folder.str() +
                                             "/drennik.ini: error: INI file not found: " +
                                             missing.fake.folder.str() + "/drennik.ini\n");

  Program unreadable("--check");
  // A folder under the INI's name exists but cannot be read as a file. The text after the last
  // colon is the system's own reason, so only the beginning is compared.
  std::filesystem::create_directory(unreadable.fake.folder.path() / "drennik.ini");
  EXPECT_EQ(unreadable.load(), 1);
  const std::string where = unreadable.fake.folder.str() + "/drennik.ini";
  EXPECT_EQ(unreadable.fake.desktop.output.rfind(
                where + ": error: INI file cannot be read: " + where + ": ", 0),
            0U)
      << unreadable.fake.desktop.output;
}

// The data folder's free space, which the machine's other work changes
// between two texts, left out.
std::string withoutFreeSpace(const std::string& text) {
  // The first alternative matches the wording of the status text, the second the metrics line.
  // Being static, the pattern is compiled once.
  static const std::regex kFree("[0-9]+ bytes free|drennik_data_folder_free_bytes [0-9]+");
  return std::regex_replace(text, kFree, "FREE");
}

TEST(PrintingCommands, StatusAndMetricsReachTheRunningInstance) {
  StartedService instance(kValidIni);
  for (const char* request : {"--status", "--metrics"}) {
    Program run(request);
    // Connects the fake control channel to the instance started above, so the request of the
    // second program gets a real reply.
    run.fake.control.running = instance.svc.get();
    EXPECT_EQ(run.load(), 0) << request;
    // substr(2) removes the dashes: "--status" travels as "status".
    EXPECT_EQ(run.fake.control.asked, std::vector<std::string>{std::string(request).substr(2)});
    // controlReply is asked a second time for the comparison, so any figure that changes between
    // the two calls has to be masked in both texts, as the free space is.
    EXPECT_EQ(withoutFreeSpace(run.fake.desktop.output),
              withoutFreeSpace(instance.svc->controlReply(std::string(request).substr(2))));
  }
}

TEST(PrintingCommands, StatusWithoutAnInstanceSaysSoAndExitsThree) {
  Program run("--status");
  // No instance is attached to the fake channel. Exit code 3 marks that, and the message goes to
  // the error output, so a script reading the normal output gets nothing.
  EXPECT_EQ(run.load(), 3);
  EXPECT_EQ(run.fake.desktop.output, "");
  EXPECT_EQ(run.fake.desktop.errorOutput,
            "drennik: no instance is running in " + run.fake.folder.str() + "\n");

  Program bare("--metrics");
  // Built by hand because Program::load would pass the unaltered platform. The lambda takes the
  // view and removes its control channel before the service sees it.
  bare.svc = std::make_unique<TCPClientSvc>([&] {
    Platform platform = bare.fake.view();
    platform.control = nullptr;
    return platform;
  }());
  bare.svc->Form_Load();
  // A platform without the channel gives 1, not the 3 of a missing instance.
  EXPECT_EQ(bare.svc->exitCode(), 1);
  EXPECT_EQ(bare.fake.desktop.errorOutput,
            "drennik: --metrics is not available on this platform\n");
}

// Where --status cannot reach an instance, the refusal points to none.
TEST(ControlChannel, ARefusedSecondInstanceNamesStatusOnlyWhereItWorks) {
  for (const bool channel : {true, false}) {
    Program run("--debug", true);
    run.svc = std::make_unique<TCPClientSvc>([&] {
      Platform platform = run.fake.view();
      if (!channel) platform.control = nullptr;
      return platform;
    }());
    run.svc->Form_Load();
    // Code 4 means a running mode was refused because of another instance. It is the same with and
    // without the channel; only the hint in brackets differs.
    EXPECT_EQ(run.svc->exitCode(), 4);
    EXPECT_EQ(run.fake.desktop.told,
              std::vector<std::string>{"drennik: Service already running: another instance runs "
                                       "in " +
                                       run.fake.folder.str() +
                                       (channel ? " (drennik --status shows its links)" : "")});
  }
}

TEST(ControlChannel, RunningModesListenAndOnlyServiceAndDebugReopenOnRequest) {
  // dispatch is what the fake service control answers when the program offers itself as a service;
  // reopen tells whether a reopen handler is expected.
  struct Mode {
    const char* arguments;
    bool dispatch;
    bool reopen;
  };
  for (const Mode& mode :
       {Mode{"--debug", false, true}, Mode{"--interactive", false, false}, Mode{"", true, true}}) {
    Program run(mode.arguments);
    run.fake.writeIni(kValidIni);
    // Has to be set before load, since the start already asks for it.
    run.fake.serviceControl.dispatchResult = mode.dispatch;
    run.load();
    // The channel must be handed the service object itself, which then answers the requests.
    EXPECT_EQ(run.fake.control.requests, run.svc.get()) << mode.arguments;
    // The handler converts to false when none was given, as in the interactive mode.
    EXPECT_EQ(static_cast<bool>(run.fake.control.reopen), mode.reopen) << mode.arguments;
  }
}

TEST(ControlChannel, OneThatCannotOpenIsReportedAndTheRunGoesOn) {
  Program run("--debug");
  run.fake.writeIni(kValidIni);
  run.fake.control.listenThrows = true;
  // Losing the channel costs only the two requests: the start succeeds and the service stays
  // loaded.
  EXPECT_EQ(run.load(), 0);
  EXPECT_TRUE(run.svc->loaded());
  // Stops the test before front() is called on an empty list, which would be undefined.
  ASSERT_FALSE(run.fake.serviceControl.entries.empty());
  const auto& entry = run.fake.serviceControl.entries.front();
  EXPECT_EQ(entry.type, 2);
  EXPECT_EQ(entry.id, 109);
  EXPECT_EQ(entry.text,
            "Control socket not available: control socket refused\r\n--status and --metrics "
            "cannot reach this instance.");
}

TEST(ControlChannel, ReopenRequestStartsTheLogAfresh) {
  StartedService service(kValidIni);
  const auto log = service.fake.folder.path() / "drennik.log";
  // As a log rotation tool does, where the open file can be moved.
  if (support::kOpenFilesCanVanish) {
    // The service still has the log open at this point, so the rename can only be tried where the
    // platform lets an open file be moved.
    std::filesystem::rename(log, service.fake.folder.path() / "drennik.log.1");
  }
  // Ends the test here if the start left no handler, before the next line calls it.
  ASSERT_TRUE(service.fake.control.reopen);
  service.fake.control.reopen();
  EXPECT_NE(service.fake.logText().find("Log file reopened"), std::string::npos);
  // Reopening the log must not end the run.
  EXPECT_TRUE(service.svc->loaded());
}

TEST(ControlChannel, UnknownRequestIsAnsweredWithTheKnownOnes) {
  StartedService service(kValidIni);
  // The request is given without dashes, as it travels on the channel. An unknown one gets a text
  // reply and no exception.
  EXPECT_EQ(service.svc->controlReply("stats"),
            "unknown request \"stats\": ask for status or metrics\n");
}

}  // namespace
}  // namespace drennik
