// The real binary in a temporary program folder: start-up, refusals, the
// debug, interactive and service modes, and how each of them ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "platform/platform_test_support.h"

extern char** environ;

namespace drennik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // generous: the sanitizer build starts slowly

// Polls `condition` every 20 ms until it holds or `bound` has passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A loopback port that nobody listens on: bound once by the kernel's choice,
// then given up.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One run of the program, its output going to files in the program folder.
class Program {
 public:
  Program(const fs::path& folder, const std::vector<std::string>& arguments,
          const std::string& notifySocket = "", const std::string& tag = "run")
      : stdout_(folder / (tag + ".out")), stderr_(folder / (tag + ".err")) {
    const std::string program = (folder / "drennik").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*entry);
    }
    if (!notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + notifySocket);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int error =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
  }

  ~Program() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const { ::kill(pid_, number); }

  // True while the process has not ended.
  bool running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  // The exit code once the process has ended by itself within the bound;
  // none when it is still running or was ended by a signal.
  std::optional<int> exitCode() {
    if (!waitFor([this] { return !running(); })) return std::nullopt;
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  std::string out() const { return read(stdout_); }
  std::string err() const { return read(stderr_); }

 private:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path stdout_;
  fs::path stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Spine : public ::testing::Test {
 protected:
  Spine() {
    fs::copy_file(DRENNIK_BINARY, folder.path() / "drennik");
    fs::permissions(folder.path() / "drennik", fs::perms::owner_all);
  }

  void writeValidIni() const {
    folder.write("drennik.ini",
                 "[TCP Service]\nconnection_interval=30\nfile_interval=30\ntimeout_interval=30\n"
                 "1=127.0.0.1:" +
                     std::to_string(unusedPort()) + "\n");
  }

  std::string log() const { return folder.read("drennik.log"); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::string iniPath() const { return folder.str() + "/drennik.ini"; }

  fakes::TempFolder folder;
};

TEST_F(Spine, MissingIniIsReportedAndTheDebugRunEnds) {
  Program run(folder.path(), {"--debug"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(logHas("INI file not found: " + iniPath())) << log();
  EXPECT_TRUE(logHas("Procedure: oSVC_Start")) << log();
  EXPECT_FALSE(logHas("Service attempted to start")) << log();
}

TEST_F(Spine, MissingIniFailsTheStartUnderSystemd) {
  testing::DatagramReceiver notify(folder.str() + "/notify");
  Program run(folder.path(), {}, notify.path());
  EXPECT_EQ(run.exitCode(), 0);
  const auto messages = notify.drain();
  ASSERT_FALSE(messages.empty());
  for (const auto& message : messages) EXPECT_NE(message, "READY=1");
  EXPECT_EQ(messages.front().rfind("STATUS=", 0), 0U) << messages.front();
  EXPECT_TRUE(logHas("INI file not found: " + iniPath())) << log();
}

TEST_F(Spine, ServiceReportsReadyRefusesASecondInstanceAndStopsOnSigterm) {
  writeValidIni();
  testing::DatagramReceiver notify(folder.str() + "/notify");
  Program service(folder.path(), {}, notify.path(), "service");
  ASSERT_EQ(notify.receive(20000), "READY=1") << log();
  EXPECT_TRUE(logHas("Service attempted to start with the following settings:")) << log();

  Program second(folder.path(), {"--debug"}, "", "second");
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(logHas("Service already running")) << log();
  EXPECT_TRUE(logHas("Procedure: Load")) << log();
  EXPECT_TRUE(service.running());

  service.signal(SIGTERM);
  EXPECT_EQ(service.exitCode(), 0);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
}

class DebugRun : public Spine, public ::testing::WithParamInterface<int> {};

TEST_P(DebugRun, RunsWithoutAWindowUntilAskedToEnd) {
  writeValidIni();
  Program run(folder.path(), {"--debug"});
  ASSERT_TRUE(waitFor([&] { return logHas("Service attempted to start"); })) << log();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(run.running()) << log();
  EXPECT_TRUE(fs::is_directory(folder.path() / "data"));

  run.signal(GetParam());
  EXPECT_EQ(run.exitCode(), 0) << log();
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(logHas("Procedure: ")) << log();
}

INSTANTIATE_TEST_SUITE_P(Signals, DebugRun, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(Spine, InteractiveShowsTheInfoMirrorsEntriesAndClosesOnHangup) {
  writeValidIni();
  Program run(folder.path(), {"--interactive"});
  ASSERT_TRUE(waitFor([&] { return run.out().find("INI File: ") != std::string::npos; }))
      << run.out() << log();
  const std::string out = run.out();
  EXPECT_EQ(out.rfind("Tarvesk TCP Client (OXE) Service\n"
                      "Tarvesk Zuvuveze TCP Client (OXE) Service running in interactive mode. "
                      "Use this mode only for debuging purposes.\n",
                      0),
            0U)
      << out;
  EXPECT_NE(out.find("Service attempted to start with the following settings:\nVersion:"),
            std::string::npos)
      << out;

  run.signal(SIGHUP);
  EXPECT_EQ(run.exitCode(), 0) << log();
}

TEST_F(Spine, InvalidArgumentIsReportedUnderLoad) {
  Program run(folder.path(), {"--install", "--debug"});
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(logHas("Invalid command-line argument")) << log();
  EXPECT_TRUE(logHas("Procedure: Load")) << log();
}

TEST_F(Spine, NoArgumentOutsideSystemdEndsAtOnce) {
  writeValidIni();
  Program run(folder.path(), {});
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(logHas("Service attempted to start")) << log();
  EXPECT_EQ(run.err(), "");  // the hint is for terminals only
}

}  // namespace
}  // namespace drennik
