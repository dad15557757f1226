#include "platform/asio/threaded_file_syncs.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace drennik::asio_platform {

namespace {

constexpr std::chrono::milliseconds kDeliverySlice{2};

struct Batch {
  std::vector<std::string> failures;
  std::size_t left = 0;  // items not yet done
  std::size_t next = 0;  // the first item no worker has taken
  std::function<void(std::size_t)> runItem;
  FileSyncs::Done done;
};

// Runs one item; its failure's description, or "".
template <typename Item>
std::string outcomeOf(Item&& item) {
  try {
    item();
    return {};
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

}  // namespace

// Everything the workers and the posted deliveries share; they hold it, so
// that a delivery still queued when the object goes finds it closed.
struct ThreadedFileSyncs::Shared {
  Shared(EventThread& thread, FileSystem& fileSystem, std::size_t count)
      : eventThread(thread), files(fileSystem), workerCount(count == 0 ? 1 : count) {}

  // Hands a batch of `count` items over; item i runs as runItem(i). The
  // batch is one job a worker, each taking the next item until none is
  // left, not one job an item: a rotation hands ten thousand files over,
  // and the event thread queues a few jobs, not ten thousand.
  //
  // An urgent batch (a file a link waits for) goes before every job queued,
  // and the workers inside a batch take it between two of their items.
  void start(Done done, std::size_t count, std::function<void(std::size_t)> runItem,
             const std::shared_ptr<Shared>& self, bool urgent = false) {
    auto batch = std::make_shared<Batch>();
    batch->failures.resize(count);
    batch->left = count;
    batch->runItem = std::move(runItem);
    batch->done = std::move(done);
    std::unique_lock lock(mutex);
    ++open;
    if (count == 0) return complete(batch, lock, self);
    while (workers.size() < workerCount) {
      workers.emplace_back([self] { self->work(); });
    }
    const std::size_t added = std::min(count, workerCount);
    for (std::size_t job = 0; job < added; ++job) {
      (urgent ? urgentJobs : jobs).emplace_back([self, batch] { self->runItems(batch, self); });
    }
    lock.unlock();
    // A batch of one (an open) wakes one worker, not the whole pool, which
    // would only fight over the lock.
    if (added == 1) {
      workReady.notify_one();
    } else {
      workReady.notify_all();
    }
  }

  // Called with the lock held, which it lets go of. Only one delivery is
  // posted to the event thread at a time: thousands of opens come back
  // together after a rotation, and each post takes the loop's own lock.
  void complete(const std::shared_ptr<Batch>& batch, std::unique_lock<std::mutex>& lock,
                const std::shared_ptr<Shared>& self) {
    completed.push_back(batch);
    const bool post = !deliveryPosted;
    deliveryPosted = true;
    lock.unlock();
    doneReady.notify_all();
    if (post) postDelivery(self);
  }

  // Runs the batch's items not yet taken, one at a time, until none is
  // left or the pool ends.
  void runItems(const std::shared_ptr<Batch>& batch, const std::shared_ptr<Shared>& self) {
    std::unique_lock lock(mutex);
    while (!stopping && batch->next < batch->failures.size()) {
      runUrgentJobs(lock);
      if (stopping || batch->next >= batch->failures.size()) break;
      const std::size_t item = batch->next++;
      lock.unlock();
      std::string failure = outcomeOf([&] { batch->runItem(item); });
      lock.lock();
      batch->failures[item] = std::move(failure);
      if (--batch->left > 0) continue;
      return complete(batch, lock, self);
    }
  }

  // Called with the lock held, which it lets go of while a job runs.
  void runUrgentJobs(std::unique_lock<std::mutex>& lock) {
    while (!stopping && !urgentJobs.empty()) {
      std::function<void()> job = std::move(urgentJobs.front());
      urgentJobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      workReady.wait(lock, [&] { return stopping || !jobs.empty() || !urgentJobs.empty(); });
      if (stopping) return;
      runUrgentJobs(lock);
      if (stopping) return;
      if (jobs.empty()) continue;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // A handler delivers for 2 ms at most, then leaves the rest to a handler
  // queued behind the events waiting now: the opens of thousands of links
  // come back together after a rotation, and each lets its link read.
  void postDelivery(const std::shared_ptr<Shared>& self) {
    eventThread.post([self] {
      const auto until = std::chrono::steady_clock::now() + kDeliverySlice;
      while (self->deliverOne(false)) {
        if (std::chrono::steady_clock::now() >= until) return self->postDelivery(self);
      }
    });
  }

  // Runs the `done` of one completed batch, waiting for one when `wait`
  // says so while batches are open. False when there is none to run; the
  // posted delivery (which does not wait) then ends.
  bool deliverOne(bool wait) {
    std::unique_lock lock(mutex);
    if (wait) doneReady.wait(lock, [&] { return closed || !completed.empty() || open == 0; });
    if (closed || completed.empty()) {
      if (!wait) deliveryPosted = false;
      return false;
    }
    const std::shared_ptr<Batch> batch = std::move(completed.front());
    completed.pop_front();
    lock.unlock();
    // Counted open until its `done` has run, so that the batches it hands
    // over are counted before it stops counting.
    batch->done(batch->failures);
    lock.lock();
    --open;
    return true;
  }

  EventThread& eventThread;
  FileSystem& files;
  const std::size_t workerCount;
  std::mutex mutex;
  std::condition_variable workReady;
  std::condition_variable doneReady;
  std::deque<std::function<void()>> jobs;
  std::deque<std::function<void()>> urgentJobs;
  std::deque<std::shared_ptr<Batch>> completed;
  std::size_t open = 0;  // batches handed over whose `done` has not run
  bool deliveryPosted = false;
  bool stopping = false;
  bool closed = false;
  std::vector<std::thread> workers;
};

ThreadedFileSyncs::ThreadedFileSyncs(EventThread& eventThread, FileSystem& files,
                                     std::size_t workers)
    : shared_(std::make_shared<Shared>(eventThread, files, workers)) {}

ThreadedFileSyncs::~ThreadedFileSyncs() {
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->closed = true;
    shared_->jobs.clear();
    shared_->urgentJobs.clear();
    workers.swap(shared_->workers);
  }
  shared_->workReady.notify_all();
  shared_->doneReady.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void ThreadedFileSyncs::closeFiles(std::vector<std::unique_ptr<OutputFile>> files, Done done) {
  // The batch owns the files: one never closed here closes unsynced when
  // the batch goes.
  auto owned = std::make_shared<std::vector<std::unique_ptr<OutputFile>>>(std::move(files));
  const std::size_t count = owned->size();
  shared_->start(
      std::move(done), count,
      [owned](std::size_t item) {
        const std::unique_ptr<OutputFile> file = std::move((*owned)[item]);
        file->close();
      },
      shared_);
}

void ThreadedFileSyncs::syncPaths(std::vector<std::string> paths, Done done) {
  FileSystem& files = shared_->files;
  auto owned = std::make_shared<const std::vector<std::string>>(std::move(paths));
  const std::size_t count = owned->size();
  shared_->start(
      std::move(done), count, [&files, owned](std::size_t item) { files.syncPath((*owned)[item]); },
      shared_);
}

void ThreadedFileSyncs::listFiles(std::string folder, Keep keep, Listed done) {
  // The worker fills the names; the batch's delivery, under the shared
  // mutex, hands them to the event thread.
  auto names = std::make_shared<std::vector<std::string>>();
  FileSystem& files = shared_->files;
  shared_->start(
      [names, done = std::move(done)](const std::vector<std::string>& failures) {
        done(failures.front().empty() ? std::move(*names) : std::vector<std::string>{},
             failures.front());
      },
      1,
      [&files, names, folder = std::move(folder), keep = std::move(keep)](std::size_t) {
        *names = keptFiles(files, folder, keep);
      },
      shared_);
}

void ThreadedFileSyncs::openForAppend(std::string path, Opened done) {
  // As with a listing: the worker fills it, the delivery hands it over. A
  // batch dropped undone closes the file with it.
  auto file = std::make_shared<std::unique_ptr<OutputFile>>();
  FileSystem& files = shared_->files;
  shared_->start(
      [file, done = std::move(done)](const std::vector<std::string>& failures) {
        done(failures.front().empty() ? std::move(*file) : nullptr, failures.front());
      },
      1, [&files, file, path = std::move(path)](std::size_t) { *file = files.openForAppend(path); },
      shared_, true);
}

void ThreadedFileSyncs::finish() {
  while (shared_->deliverOne(true)) {
  }
}

}  // namespace drennik::asio_platform
