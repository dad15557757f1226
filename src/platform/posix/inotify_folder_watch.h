#pragma once

#include <memory>
#include <thread>

#include "platform/asio/event_thread.h"
#include "platform/folder_watch.h"

namespace drennik::posix {

// FolderWatch on Linux inotify. A reader thread waits on the inotify
// descriptor and posts each batch of events to the event thread, where
// they are sorted and raised; the thread touches no other state.
class InotifyFolderWatch : public FolderWatch {
 public:
  explicit InotifyFolderWatch(EventThread& eventThread);
  ~InotifyFolderWatch() override;
  InotifyFolderWatch(const InotifyFolderWatch&) = delete;
  InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;

  void watch(const std::string& folder, FolderChangeHandler onChange) override;
  void stop() override;

 private:
  struct Current;

  void readEvents();

  EventThread& eventThread_;
  int inotify_ = -1;
  int inotifyError_ = 0;  // errno of inotify_init1 when it failed
  int wake_ = -1;         // eventfd that ends the reader thread
  std::thread reader_;
  // The watched folder's descriptor and handler, on the event thread only;
  // shared with the posted batches, which may outlive the watch.
  std::shared_ptr<Current> current_;
};

}  // namespace drennik::posix
