/*
 * Test doubles record each platform request, fail when a flag tells them to, and hold work back
 * until the test releases it. Sockets write to the journal of the factory that made them, so the
 * order of calls across links can be checked. Events reach the code under test through a one-shot
 * hook that the loop's nested passes run. File syncs go through two queues, one for batches and
 * one for opens, and run on the calling thread.
 */
#include "fakes/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/native_platform.h"
#include "tickets/inline_file_syncs.h"

namespace drennik::fakes {

bool FakeServiceControl::isRunning() {
  calls.push_back("isRunning");
  if (isRunningThrows) throw std::runtime_error("service manager unreachable");
  return running;
}

bool FakeServiceControl::startDispatching(ServiceEvents& events) {
  calls.push_back("startDispatching");
  // A refused dispatch leaves the pointer as it was, so a test can tell from it whether events may
  // be delivered.
  if (dispatchResult) dispatched = &events;
  return dispatchResult;
}

bool FakeServiceControl::writeEventLog(EntryType evtType, std::int32_t evtID,
                                       const std::string& text) {
  if (eventLogFails) return false;
  entries.push_back({static_cast<std::int16_t>(evtType), evtID, text});
  return true;
}

bool FakeServiceControl::writeLinkEventLog(EntryType evtType, std::int32_t evtID,
                                           const std::string& text, std::int16_t linkIndex,
                                           const std::string& peer) {
  if (eventLogFails) return false;
  entries.push_back({static_cast<std::int16_t>(evtType), evtID, text, linkIndex, peer});
  return true;
}

void FakeSocket::connect() {
  // Journaled before the throw: a refused attempt shows in the journal but not in `connects`, and
  // the state stays as it was. A successful call stops at kConnecting; the test sets kConnected
  // itself.
  if (journal) journal->push_back("connect " + std::to_string(index_));
  if (connectThrows) throw std::runtime_error("connect refused at the call");
  ++connects;
  currentState = SocketState::kConnecting;
}

void FakeSocket::close() {
  if (journal) journal->push_back("close " + std::to_string(index_));
  if (closeThrows) throw std::runtime_error("close refused");
  // The hook runs before the state changes, so it still sees the socket as it was. A close that
  // throws reaches neither the hook nor kClosed.
  if (onClose) onClose();
  ++closes;
  currentState = SocketState::kClosed;
}

void FakeSocket::send(const ByteString& bytes) {
  if (journal) journal->push_back("send " + std::to_string(index_));
  if (sendThrows) throw std::runtime_error("send refused");
  // After a shutdown the bytes are dropped without an error, though the journal still shows the
  // call.
  if (!sendingShut) sent.push_back(bytes);
}

void FakeSocket::shutdownSending() {
  if (currentState != SocketState::kConnected || sendingShut) return;
  if (journal) journal->push_back("shutdown " + std::to_string(index_));
  sendingShut = true;
}

ChunkBuffer& FakeSocket::getData() {
  // An empty read answers from a buffer of its own, so the chunk handed out by an earlier call
  // keeps its content until the next read that finds data.
  if (pending.empty()) {
    noChunk_.clear();
    return noChunk_;
  }
  const std::size_t taken = std::min(pending.size(), ChunkBuffer::kMaxBytes);
  chunk_.assign(std::string_view(pending).substr(0, taken));
  pending.erase(0, taken);
  return chunk_;
}

void FakeSocket::setReadingPaused(bool pause) {
  // Only a change is journaled: pause, pause, resume gives two entries.
  if (journal && pause != paused) {
    journal->push_back((pause ? "pause " : "resume ") + std::to_string(index_));
  }
  paused = pause;
}

std::unique_ptr<ClientSocket> FakeSocketFactory::createSocket(std::int16_t index,
                                                              SocketEvents& sink) {
  events = &sink;
  auto socket = std::make_unique<FakeSocket>(index);
  socket->journal = &journal;
  // A plain pointer, since the caller owns the socket: it is valid only while that owner keeps it.
  // A second socket for the same index replaces the entry.
  made[index] = socket.get();
  return socket;
}

FakeSocket& FakeSocketFactory::at(std::int16_t index) const {
  auto found = made.find(index);
  if (found == made.end()) throw std::out_of_range("no fake socket " + std::to_string(index));
  return *found->second;
}

void FakeEventLoop::checkYield() const {
  if (mustNotYield && mustNotYield()) {
    std::fputs("a nested pass of the event loop while a ticket is being stored\n", stderr);
    std::abort();
  }
}

void FakeEventLoop::runPendingOnce() {
  checkYield();
  ++pendingPasses;
  if (onPending) {
    auto pass = std::move(onPending);  // one pass; the hook may set a new one
    // A moved-from std::function has an unspecified value, hence the explicit reset. It comes
    // before the call, or it would wipe out a hook set during the pass.
    onPending = nullptr;
    pass();
  }
}

bool FakeEventLoop::runEventsUntil(const std::function<bool()>& done,
                                   std::chrono::milliseconds bound) {
  checkYield();
  eventRuns.push_back(bound);
  // `done` is asked first, so a condition already met needs no hook. If the hook sets itself again
  // twice and `done` turns true after the third pass, three passes run. A hook that renews itself
  // for ever while `done` stays false never returns, as the bound is not measured.
  while (!done()) {
    if (!onPending) return false;
    auto pass = std::move(onPending);
    onPending = nullptr;
    pass();
  }
  return true;
}

int FakeEventLoop::runPosted() {
  int ran = 0;
  while (!posted.empty()) {
    std::function<void()> task = std::move(posted.front());
    // Taken off before it runs, so a task that calls runPosted itself does not meet its own entry
    // again.
    posted.pop_front();
    task();
    ++ran;
  }
  return ran;
}

std::unique_ptr<Timer> FakeEventLoop::createTimer(TickHandler onTick) {
  auto timer = std::make_unique<FakeTimer>(std::move(onTick));
  timers.push_back(timer.get());
  return timer;
}

void FakeFileSyncs::start(Batch batch) {
  if (deferred) {
    waiting_.push_back(std::move(batch));
    return;
  }
  // Without deferral, `done` has run before the caller gets control back. "done N" is journaled
  // first, so whatever `done` starts appears after it; N counts results, successes included.
  const std::vector<std::string> failures = batch.run();
  journal.push_back("done " + std::to_string(failures.size()));
  batch.done(failures);
}

void FakeFileSyncs::closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) {
  journal.push_back("close " + std::to_string(files.size()));
  // std::function needs a copyable callable, which a vector of unique_ptr is not; the shared
  // pointer makes it one.
  auto owned = std::make_shared<std::vector<std::unique_ptr<OutputFile>>>(std::move(files));
  start({[owned] {
           std::vector<std::string> failures;
           // One result per file, in order, "" for success: when the second of three fails, the
           // result is "", its reason, "". A failure does not keep the later files from being
           // closed.
           for (auto& file : *owned) {
             try {
               file->close();
               failures.emplace_back();
             } catch (const std::exception& failure) {
               failures.emplace_back(failure.what());
             }
           }
           return failures;
         },
         std::move(done)});
}

void FakeFileSyncs::syncPaths(std::vector<std::string> paths, Done done) {
  journal.push_back("sync " + std::to_string(paths.size()));
  start({[this, paths = std::move(paths)] {
           std::vector<std::string> failures;
           for (const std::string& path : paths) {
             try {
               files_->syncPath(path);
               failures.emplace_back();
             } catch (const std::exception& failure) {
               failures.emplace_back(failure.what());
             }
           }
           return failures;
         },
         std::move(done)});
}

void FakeFileSyncs::listFiles(std::string folder, Keep keep, Listed done) {
  journal.push_back("list " + folder);
  // A batch returns only failures, so the names travel from the run to `done` in this shared
  // vector.
  auto names = std::make_shared<std::vector<std::string>>();
  start({[this, names, folder = std::move(folder), keep = std::move(keep)] {
           try {
             *names = keptFiles(*files_, folder, keep);
             // One result for the whole listing: the journal says "done 1" however many names were
             // found, and `failures.front()` below exists in either case.
             return std::vector<std::string>{""};
           } catch (const std::exception& failure) {
             return std::vector<std::string>{failure.what()};
           }
         },
         [names, done = std::move(done)](const std::vector<std::string>& failures) {
           done(failures.front().empty() ? std::move(*names) : std::vector<std::string>{},
                failures.front());
         }});
}

void FakeFileSyncs::openForAppend(std::string path, Opened done) {
  // Opened the inline way, in the file system the platform has when it runs.
  auto open = [this, path = std::move(path), done = std::move(done)]() mutable {
    // Moves its captures out, so each closure can run only once.
    InlineFileSyncs(*files_).openForAppend(std::move(path), std::move(done));
  };
  // `deferred` alone does not hold opens back; they have this switch of their own.
  if (deferOpens) return opens_.push_back(std::move(open));
  open();
}

std::size_t FakeFileSyncs::runOpens() {
  std::size_t ran = 0;
  while (!opens_.empty()) {
    const std::function<void()> open = std::move(opens_.front());
    opens_.pop_front();
    open();
    ++ran;
  }
  return ran;
}

bool FakeFileSyncs::runOne() {
  if (waiting_.empty()) return false;
  Batch batch = std::move(waiting_.front());
  // Removed before it runs, so batches that `done` hands over queue up behind those already
  // waiting.
  waiting_.pop_front();
  const std::vector<std::string> failures = batch.run();
  journal.push_back("done " + std::to_string(failures.size()));
  batch.done(failures);
  return true;
}

void FakeFileSyncs::finish() {
  // Opens run only when no batch waits, and the loop then looks at the batches again, since an
  // open may have added some. With two batches and one open: batch, batch, open, then both queues
  // are empty and it ends.
  while (runOne() || runOpens() > 0) {
  }
}

void FakeFolderWatch::watch(const std::string& watched, FolderChangeHandler onChange) {
  ++watches;
  // A failed watch counts, but leaves the earlier folder and handler in place.
  if (watchThrows) throw std::runtime_error("cannot watch folder " + watched + ": no more watches");
  folder = watched;
  handler = std::move(onChange);
}

void FakeFolderWatch::raise(const FolderChange& change) {
  if (handler) {
    // Without the copy, a watch or stop called from the handler would destroy the callable while
    // it is still running.
    const FolderChangeHandler onChange = handler;  // the handler may watch anew
    onChange(change);
  }
}

void FakeDesktop::showInteractiveWindow(const std::string& windowCaption,
                                        const std::string& windowInfo, CloseHandler onClose) {
  windowShown = true;
  caption = windowCaption;
  info = windowInfo;
  windowClose = std::move(onClose);
}

FakePlatform::FakePlatform() : files(support::nativeFileSystem()) { process.folder = folder.str(); }

Platform FakePlatform::view() {
  // `*files` is resolved at this call, so a test that replaces the file system does so before
  // taking the view; `fileSyncs` refers to the unique_ptr and follows a later change.
  return Platform{serviceControl, sockets, loop,     clock,      *files,   folderWatch,
                  desktop,        process, &control, &fileSyncs, &account, &statusEndpoint};
}

std::string FakePlatform::logText() const { return folder.read("drennik.log"); }

}  // namespace drennik::fakes
