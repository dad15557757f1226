#pragma once

// Helpers of the tests that run the real binaries: child processes with
// bounded waits, a temporary program folder holding a copy of the collector,
// and the PBX simulator with its ports file and record files.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_platform.h"
#include "support/child_process.h"
#include "tickets/ticket_store.h"

extern char** environ;

namespace drennik::e2e {

namespace fs = std::filesystem;

// Generous: the sanitizer build starts slowly, and ctest runs eight tests at
// once.
inline constexpr std::chrono::milliseconds kBound{20000};

// Polls `condition` every 20 ms until it holds or `bound` has passed.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The whole file; "" when it is missing.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Occurrences of `term` in `text`, not overlapping.
inline std::size_t countOf(const std::string& text, const std::string& term) {
  std::size_t count = 0;
  for (auto at = text.find(term); at != std::string::npos; at = text.find(term, at + term.size())) {
    ++count;
  }
  return count;
}

// The names of the files in `folder` that end in `suffix`, sorted, the disk
// reserve left out; the time stamps in the names of ticket files sort them
// by creation.
inline std::vector<std::string> filesIn(const fs::path& folder, const std::string& suffix = "") {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name == kReserveFileName) continue;
    if (name.size() >= suffix.size() && name.ends_with(suffix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The files of `folder` that end in `suffix`, joined in name order.
inline std::string joinedFiles(const fs::path& folder, const std::string& suffix) {
  std::string all;
  for (const auto& name : filesIn(folder, suffix)) all += readFile(folder / name);
  return all;
}

// A loopback port that nobody listens on: bound once by the kernel's choice,
// then given up.
inline int unusedPort() {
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

// A child process with stdin on /dev/null and stdout and stderr in files. It
// inherits the environment less NOTIFY_SOCKET, with `environment` over it. A process
// still running when the object goes is killed.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& arguments, fs::path out,
          fs::path err, const std::vector<std::string>& environment = {})
      : out_(std::move(out)), err_(std::move(err)) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    // An entry of `environment` replaces the inherited one of its name.
    const auto replaced = [&](const char* entry) {
      return std::any_of(environment.begin(), environment.end(), [&](const std::string& own) {
        const auto name = own.substr(0, own.find('=') + 1);
        return std::strncmp(entry, name.c_str(), name.size()) == 0;
      });
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0 && !replaced(*entry)) {
        env.emplace_back(*entry);
      }
    }
    env.insert(env.end(), environment.begin(), environment.end());
    support::ChildOptions options;
    options.out = support::ChildStream::file(out_.string());
    options.err = support::ChildStream::file(err_.string());
    options.environment = std::move(env);
    child_ = support::ChildProcess(argv, options);
  }

  bool started() const { return child_.started(); }
  void signal(int number) const { child_.signal(number); }

  // True while the process has not ended.
  bool running() { return child_.running(); }

  // True once the process has ended within the bound.
  bool ended(std::chrono::milliseconds bound = kBound) {
    return child_.waitForEnd(bound, std::chrono::milliseconds(20));
  }

  // The exit code once the process has ended by itself within the bound;
  // none when it is still running or was ended by a signal.
  std::optional<int> exitCode(std::chrono::milliseconds bound = kBound) {
    if (!ended(bound) || !child_.status() || !WIFEXITED(*child_.status())) return std::nullopt;
    return WEXITSTATUS(*child_.status());
  }

  // Sends SIGKILL and waits for the end; true when the signal ended it.
  bool kill() {
    signal(SIGKILL);
    if (!ended() || !child_.status()) return false;
    const int status = *child_.status();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  fs::path out_;
  fs::path err_;
  support::ChildProcess child_;
};

// The intervals at their floor, one line each, for the section "TCP Service".
inline const std::string kFloorIntervals =
    "connection_interval=30\nfile_interval=30\ntimeout_interval=30\n";

// An INI file: the settings lines, then link 1, 2, ... on the given ports.
inline std::string iniText(const std::string& settings, const std::vector<int>& ports) {
  std::string text = "[TCP Service]\n" + settings;
  for (std::size_t link = 0; link < ports.size(); ++link) {
    text += std::to_string(link + 1) + "=127.0.0.1:" + std::to_string(ports[link]) + "\n";
  }
  return text;
}

// A temporary program folder: a copy of the collector, its INI file, its
// log and its data folder.
class ProgramFolder : public support::TempFolder {
 public:
  // A copy of `executable` under `name`: the collector by default.
  explicit ProgramFolder(const fs::path& executable = DRENNIK_BINARY,
                         const std::string& name = "drennik")
      : executable_(path() / name) {
    fs::copy_file(executable, executable_);
    fs::permissions(executable_, fs::perms::owner_all);
  }

  const fs::path& executable() const { return executable_; }

  void writeIni(const std::string& text) const { write("drennik.ini", text); }
  std::string iniPath() const { return str() + "/drennik.ini"; }
  fs::path dataFolder() const { return path() / "data"; }

  std::string log() const { return read("drennik.log"); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Starts the collector; its stdout and stderr go to <tag>.out and <tag>.err.
  Process start(const std::vector<std::string>& arguments, const std::string& notifySocket = "",
                const std::string& tag = "run") const {
    std::vector<std::string> environment;
    if (!notifySocket.empty()) environment.push_back("NOTIFY_SOCKET=" + notifySocket);
    return Process(executable_, arguments, path() / (tag + ".out"), path() / (tag + ".err"),
                   environment);
  }

  // The files of the data folder that end in `suffix`, as filesIn does.
  std::vector<std::string> dataFiles(const std::string& suffix = "") const {
    return filesIn(dataFolder(), suffix);
  }
  std::string joinedDataFiles(const std::string& suffix) const {
    return joinedFiles(dataFolder(), suffix);
  }

 private:
  fs::path executable_;
};

// The PBX simulator as a child process, recording into a folder of its own.
// It ends by itself after `duration` seconds in case a test never stops it.
class Simulator {
 public:
  struct Exit {
    int status = -1;
    std::string errors;
  };

  // Starts the simulator and waits until its ports file names every PBX.
  explicit Simulator(std::vector<std::string> arguments, unsigned pbxs = 1, int duration = 150) {
    arguments.insert(arguments.end(),
                     {"--duration", std::to_string(duration), "--record", recordFolder().string(),
                      "--ports-file", (folder_.path() / "ports").string()});
    process_.emplace(PBXSIM_BINARY, arguments, folder_.path() / "pbxsim.out",
                     folder_.path() / "pbxsim.err");
    if (!process_->started()) throw std::runtime_error("cannot start " PBXSIM_BINARY);
    const bool listening = waitFor([&] {
      readPortsFile();
      return ports_.size() >= pbxs || !process_->running();
    });
    if (!listening || ports_.size() < pbxs) {
      throw std::runtime_error("the simulator did not listen: " + process_->err());
    }
  }

  int port(unsigned pbx = 1) const { return ports_.at(pbx - 1); }
  const std::vector<int>& ports() const { return ports_; }
  // The listening address of a PBX: 127.0.0.1 unless addresses are spread.
  const std::string& address(unsigned pbx = 1) const { return addresses_.at(pbx - 1); }
  fs::path recordFolder() const { return folder_.path() / "record"; }
  std::string out() const { return process_->out(); }

  // Every byte that PBX `pbx` sent, and its event lines.
  std::string sent(unsigned pbx = 1) const { return readFile(recordFile(pbx, ".sent")); }
  std::string events(unsigned pbx = 1) const { return readFile(recordFile(pbx, ".events")); }

  // Ends the run with SIGTERM, as a script would; SIGKILL when it lingers.
  Exit stop() {
    process_->signal(SIGTERM);
    Exit exit;
    if (const auto code = process_->exitCode()) exit.status = *code;
    exit.errors = process_->err();
    return exit;
  }

  // Runs the simulator to its end with the arguments alone.
  static Exit run(const std::vector<std::string>& arguments) {
    const support::TempFolder folder;
    Process process(PBXSIM_BINARY, arguments, folder.path() / "out", folder.path() / "err");
    Exit exit;
    if (const auto code = process.exitCode()) exit.status = *code;
    exit.errors = process.err();
    return exit;
  }

 private:
  // One line per PBX: "PORT", or "ADDRESS PORT" with spread addresses.
  void readPortsFile() {
    ports_.clear();
    addresses_.clear();
    std::ifstream in(folder_.path() / "ports");
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find(' ');
      addresses_.push_back(blank == std::string::npos ? "127.0.0.1" : line.substr(0, blank));
      ports_.push_back(std::stoi(blank == std::string::npos ? line : line.substr(blank + 1)));
    }
  }

  fs::path recordFile(unsigned pbx, const std::string& extension) const {
    return recordFolder() / ("pbx" + std::to_string(pbx) + extension);
  }

  support::TempFolder folder_;
  std::optional<Process> process_;
  std::vector<int> ports_;
  std::vector<std::string> addresses_;
};

// The bytes that connection `connection` of a PBX received, in hex, from the
// simulator's event lines.
inline std::string receivedHex(const std::string& events, unsigned connection) {
  const std::string marker = " conn " + std::to_string(connection) + " received ";
  std::string hex;
  for (auto at = events.find(marker); at != std::string::npos; at = events.find(marker, at + 1)) {
    const auto from = at + marker.size();
    hex += events.substr(from, events.find('\n', from) - from);
  }
  return hex;
}

// The seconds since the simulator's start of the first event line that holds
// `text`; none when no line does.
inline std::optional<double> eventTime(const std::string& events, const std::string& text) {
  const auto at = events.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto lineStart = events.rfind('\n', at);
  return std::strtod(events.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1),
                     nullptr);
}

}  // namespace drennik::e2e
