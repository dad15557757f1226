#pragma once

// A fake platform for handler tests: sockets whose state and data the test
// sets, timers ticked by hand, a fixed clock, recorded message boxes and
// event-log entries. Files are real (a temporary program folder).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/native_file_system.h"
#include "support/temp_folder.h"

namespace drennik::fakes {

struct EventLogEntry {
  std::int16_t type;
  std::int32_t id;
  std::string text;
  std::int16_t link = 0;  // the link the entry is about; 0: none
  std::string peer{};
};

class FakeServiceControl : public ServiceControl {
 public:
  bool install() override {
    calls.push_back("install");
    return installResult;
  }
  bool remove() override {
    calls.push_back("remove");
    return removeResult;
  }
  bool isRunning() override;
  bool startDispatching(ServiceEvents& events) override;
  bool writeEventLog(EntryType evtType, std::int32_t evtID, const std::string& text) override;
  bool writeLinkEventLog(EntryType evtType, std::int32_t evtID, const std::string& text,
                         std::int16_t linkIndex, const std::string& peer) override;
  std::string lastFailure() const override { return failureReason; }
  void reportAlive(const std::string& status) override { alive.push_back(status); }
  void reportStopping(std::chrono::milliseconds waitHint) override {
    stopHints.push_back(waitHint);
  }

  bool installResult = true;
  bool removeResult = true;
  bool running = false;
  bool isRunningThrows = false;
  bool dispatchResult = false;
  bool eventLogFails = false;
  std::string failureReason;
  ServiceEvents* dispatched = nullptr;
  std::vector<std::string> calls;
  std::vector<EventLogEntry> entries;
  std::vector<std::string> alive;                    // every status line of reportAlive
  std::vector<std::chrono::milliseconds> stopHints;  // every wait hint of reportStopping
};

class FakeSocket : public ClientSocket {
 public:
  explicit FakeSocket(std::int16_t index) : index_(index) {}

  std::int16_t index() const override { return index_; }
  void setRemoteHost(const std::string& host) override { host_ = host; }
  const std::string& remoteHost() const override { return host_; }
  void setRemotePort(std::int32_t port) override { port_ = port; }
  std::int32_t remotePort() const override { return port_; }
  std::string peerAddress() const override { return peer; }
  SocketState state() const override { return currentState; }
  void connect() override;
  void close() override;
  void send(const ByteString& bytes) override;
  void shutdownSending() override;
  ChunkBuffer& getData() override;
  void setReadingPaused(bool paused) override;
  bool readingPaused() const override { return paused; }
  void setReadingGated(bool gate) override { gated = gate; }

  SocketState currentState = SocketState::kClosed;
  std::string peer = "10.0.0.1";
  ByteString pending;            // taken by getData (at most ChunkBuffer::kMaxBytes a call)
  std::vector<ByteString> sent;  // every send, in order; none once sending is shut
  bool sendingShut = false;
  int connects = 0;
  int closes = 0;
  bool connectThrows = false;
  bool closeThrows = false;
  bool sendThrows = false;
  bool paused = false;
  bool gated = false;                           // the test raises the data-waiting event itself
  std::vector<std::string>* journal = nullptr;  // shared call log, if set
  std::function<void()> onClose;                // runs at every close, if set

 private:
  std::int16_t index_;
  std::string host_;
  std::int32_t port_ = 0;
  ChunkBuffer chunk_;
  ChunkBuffer noChunk_;
};

class FakeSocketFactory : public SocketFactory {
 public:
  std::unique_ptr<ClientSocket> createSocket(std::int16_t index, SocketEvents& events) override;
  // The element made for `index`; throws when none was made.
  FakeSocket& at(std::int16_t index) const;

  SocketEvents* events = nullptr;
  std::map<std::int16_t, FakeSocket*> made;
  std::vector<std::string>
      journal;  // "connect 1", "close 2", "send 1", "pause 1", "shutdown 1" ...
};

class FakeTimer : public Timer {
 public:
  explicit FakeTimer(TickHandler onTick) : onTick_(std::move(onTick)) {}
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool enabled() const override { return enabled_; }
  // Delivers one tick when enabled.
  void tick() {
    if (enabled_) onTick_();
  }

 private:
  TickHandler onTick_;
  bool enabled_ = false;
};

class FakeEventLoop : public EventLoop {
 public:
  // Runs `onPending` (if set) as the nested pass; counts passes.
  void runPendingOnce() override;
  // Runs `onPending` passes, as the events that come, while `done` is
  // false and a pass is set; then returns at once, as if the bound had
  // passed. Records the bound.
  bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) override;
  // Keeps the task in `posted` until the test runs it.
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  void quit() override { quitCalled = true; }
  std::unique_ptr<Timer> createTimer(TickHandler onTick) override;
  // Runs the posted tasks, those they post included; how many ran.
  int runPosted();

  std::function<void()> onPending;
  // Asked at every nested pass: true when the code under test must not
  // yield now (a ticket is being stored). Such a pass ends the test program
  // with a message, whatever handler would catch an exception.
  std::function<bool()> mustNotYield;
  std::deque<std::function<void()>> posted;
  int pendingPasses = 0;
  std::vector<std::chrono::milliseconds> eventRuns;  // the bound of every runEventsUntil
  bool quitCalled = false;
  std::vector<FakeTimer*> timers;  // in order of creation

 private:
  // Ends the program when a nested pass comes where none may.
  void checkYield() const;
};

// Local time is UTC here; `unix` is what unixNow reads.
class FixedClock : public Clock {
 public:
  LocalDateTime localNow() const override { return now; }
  std::int64_t unixNow() const override { return unix; }
  LocalDateTime localTimeOf(std::int64_t unixSeconds) const override {
    return civilTime(unixSeconds);
  }
  // Later by `steadyStep` at every reading: work that takes time.
  std::int64_t steadyMilliseconds() const override { return steady += steadyStep; }
  LocalDateTime now{2024, 3, 5, 14, 7, 9};
  mutable std::int64_t steady = 0;
  std::int64_t steadyStep = 0;
  std::int64_t unix = 1709647629;  // 2024-03-05 14:07:09 UTC
};

// Syncs that run at once on the calling thread, as on a platform without
// workers; or, while `deferred`, that wait until the test runs them (a
// slow disk, seen from the event thread).
class FakeFileSyncs : public FileSyncs {
 public:
  // Syncs through whichever file system `files` holds at the time.
  explicit FakeFileSyncs(std::unique_ptr<FileSystem>& files) : files_(files) {}
  void closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) override;
  void syncPaths(std::vector<std::string> paths, Done done) override;
  void listFiles(std::string folder, Keep keep, Listed done) override;
  // Not journaled, since it comes with tickets and not with the
  // finalisation; at once, or kept until runOpens while `deferOpens`.
  void openForAppend(std::string path, Opened done) override;
  // Runs the opens kept, in order; how many ran.
  std::size_t runOpens();
  // Runs every batch waiting, those their `done` hands over included.
  void finish() override;
  // Runs the batch that waits longest; false when none waits.
  bool runOne();

  bool deferred = false;
  bool deferOpens = false;
  // "close 2", "sync 1", "done 2": batch sizes; "list data/": a listing
  std::vector<std::string> journal;

 private:
  struct Batch {
    std::function<std::vector<std::string>()> run;
    Done done;
  };
  void start(Batch batch);

  std::unique_ptr<FileSystem>& files_;
  std::deque<Batch> waiting_;
  std::deque<std::function<void()>> opens_;
};

// Changes are raised by the test.
class FakeFolderWatch : public FolderWatch {
 public:
  void watch(const std::string& watched, FolderChangeHandler onChange) override;
  void stop() override {
    folder.clear();
    handler = nullptr;
  }
  // Raises `change` as the platform would, when a folder is watched.
  void raise(const FolderChange& change);

  std::string folder;  // "" when nothing is watched
  FolderChangeHandler handler;
  int watches = 0;  // calls of watch, failed ones included
  bool watchThrows = false;
};

struct MessageBoxShown {
  std::string title;
  std::string text;
  BoxStyle style;
};

class FakeDesktop : public Desktop {
 public:
  void messageBox(const std::string& title, const std::string& text, BoxStyle style) override {
    boxes.push_back({title, text, style});
  }
  void setTaskVisible(bool visible) override { taskVisible = visible; }
  void showInteractiveWindow(const std::string& caption, const std::string& info,
                             CloseHandler onClose) override;
  void processWindowEvents() override { ++windowPasses; }
  void showEntry(const std::string& text) override {
    if (windowShown) mirrored.push_back(text);
  }
  void showUnloggedEntry(const std::string& text) override { unlogged.push_back(text); }
  void watchForegroundEnd(CloseHandler onEnd) override { foregroundEnd = std::move(onEnd); }
  void writeOutput(const std::string& text) override { output += text; }
  void writeErrorOutput(const std::string& text) override { errorOutput += text; }
  void tellUser(const std::string& line) override { told.push_back(line); }

  std::vector<MessageBoxShown> boxes;
  bool taskVisible = false;
  bool windowShown = false;
  std::string caption;
  std::string info;
  int windowPasses = 0;
  CloseHandler windowClose;
  CloseHandler foregroundEnd;
  std::vector<std::string> mirrored;
  std::vector<std::string> unlogged;  // entries neither channel took
  std::string output;
  std::string errorOutput;
  std::vector<std::string> told;
};

class FakeProcessInfo : public ProcessInfo {
 public:
  std::string programFolder() const override { return folder; }
  std::string exeName() const override { return exe; }
  std::string commandLine() const override { return arguments; }
  char pathSeparator() const override { return '/'; }
  bool claimSingleInstance() override { return !anotherInstance; }
  std::uint64_t openFileLimit() const override { return fileLimit; }

  std::string folder;
  std::string exe = "drennik";
  std::string arguments;
  bool anotherInstance = false;
  std::uint64_t fileLimit = UINT64_MAX;
};

// A control channel that answers from the test: `running` holds the reply
// of an instance when one runs; listening records the sink.
class FakeControlChannel : public ControlChannel {
 public:
  void listen(ControlRequests& sink) override {
    if (listenThrows) throw std::runtime_error("control socket refused");
    requests = &sink;
  }
  std::optional<std::string> ask(const std::string& request) override {
    asked.push_back(request);
    if (!running) return std::nullopt;
    return running->controlReply(request);
  }
  void watchLogReopen(CloseHandler onReopen) override { reopen = std::move(onReopen); }
  void stop() override { requests = nullptr; }

  ControlRequests* requests = nullptr;  // set by listen
  ControlRequests* running = nullptr;   // the instance that ask reaches
  bool listenThrows = false;
  std::vector<std::string> asked;
  CloseHandler reopen;
};

// A status endpoint that records where it was asked to listen and serves
// nothing; `refuse` makes start() fail as a port in use would.
class FakeStatusEndpoint : public StatusEndpoint {
 public:
  void start(const std::string& host, std::uint16_t port, const StatusPages& served) override {
    if (refuse) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    listening = host + ":" + std::to_string(port);
    pages = &served;
  }
  void stop() override {
    listening.clear();
    pages = nullptr;
  }

  bool refuse = false;
  std::string listening;  // host:port while started
  const StatusPages* pages = nullptr;
};

// The service's access as the test sets it: every path may be used but
// those given with a reason.
class FakeServiceAccount : public ServiceAccount {
 public:
  std::string who() override { return name; }
  std::string cannotRead(const std::string& path) override { return reasonFor(unreadable, path); }
  std::string cannotWrite(const std::string& path) override { return reasonFor(unwritable, path); }
  std::string cannotWriteIn(const std::string& folder) override {
    return reasonFor(unwritable, folder);
  }
  std::uint64_t openFileLimit() override { return fileLimit; }

  std::string name = "the service's user drennik";
  std::map<std::string, std::string> unreadable;  // path -> reason
  std::map<std::string, std::string> unwritable;
  std::uint64_t fileLimit = UINT64_MAX;

 private:
  static std::string reasonFor(const std::map<std::string, std::string>& reasons,
                               const std::string& path) {
    const auto found = reasons.find(path);
    return found == reasons.end() ? "" : found->second;
  }
};

// All fakes together, with a real file system under a temporary folder.
struct FakePlatform {
  FakePlatform();

  Platform view();
  // The ini file of the program (drennik.ini in the program folder).
  void writeIni(const std::string& content) const { folder.write("drennik.ini", content); }
  // The log file's content ("" when missing).
  std::string logText() const;

  support::TempFolder folder;
  FakeServiceControl serviceControl;
  FakeSocketFactory sockets;
  FakeEventLoop loop;
  FixedClock clock;
  std::unique_ptr<FileSystem> files;  // the real one
  FakeFileSyncs fileSyncs{files};
  FakeFolderWatch folderWatch;
  FakeDesktop desktop;
  FakeProcessInfo process;
  FakeControlChannel control;
  FakeServiceAccount account;
  FakeStatusEndpoint statusEndpoint;
};

}  // namespace drennik::fakes
