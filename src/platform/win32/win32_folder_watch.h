#pragma once

#include <memory>

#include "platform/asio/event_thread.h"
#include "platform/folder_watch.h"

namespace drennik::win32 {

// FolderWatch on ReadDirectoryChangesW. A watcher thread of each watched
// folder waits on an overlapped read of the names below the folder's
// parent (the folder's files, and the folder itself when it is removed,
// moved or replaced) and posts each batch to the event thread, where it is
// raised; the thread touches no other state. Windows tells a file moved
// into the folder, which may take an existing name, from a new file no
// better than by its name, so new files are named too.
class Win32FolderWatch : public FolderWatch {
 public:
  explicit Win32FolderWatch(EventThread& eventThread);
  ~Win32FolderWatch() override;
  Win32FolderWatch(const Win32FolderWatch&) = delete;
  Win32FolderWatch& operator=(const Win32FolderWatch&) = delete;

  void watch(const std::string& folder, FolderChangeHandler onChange) override;
  void stop() override;

 private:
  class Watcher;
  struct Current;

  EventThread& eventThread_;
  std::unique_ptr<Watcher> watcher_;
  // The handler and the number of the watch it belongs to, on the event
  // thread only; shared with the posted batches, which may outlive it.
  std::shared_ptr<Current> current_;
};

}  // namespace drennik::win32
