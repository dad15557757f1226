#include "platform/win32/win32_folder_watch.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_text.h"

namespace drennik::win32 {

namespace {

// A folder path without the separators at its end ("C:\" stays).
std::string withoutEndSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  return path;
}

HANDLE openFolder(const std::string& path) {
  return ::CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// One overlapped ReadDirectoryChangesW on a folder, armed again after each
// batch; cancelled and waited for when it goes, so that no read lands in a
// buffer that is gone.
class ChangeRead {
 public:
  ChangeRead(HANDLE folder, DWORD filter, bool subtree)
      : folder_(folder), filter_(filter), subtree_(subtree) {
    overlapped_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~ChangeRead() {
    if (armed_ && ::CancelIoEx(folder_, &overlapped_)) {
      DWORD ignored = 0;
      ::GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
    }
    if (overlapped_.hEvent != nullptr) ::CloseHandle(overlapped_.hEvent);
    ::CloseHandle(folder_);
  }
  ChangeRead(const ChangeRead&) = delete;
  ChangeRead& operator=(const ChangeRead&) = delete;

  HANDLE event() const { return overlapped_.hEvent; }
  bool armed() const { return armed_; }

  bool arm() {
    ::ResetEvent(overlapped_.hEvent);
    armed_ = ::ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, subtree_ ? TRUE : FALSE,
                                     filter_, nullptr, &overlapped_, nullptr) != 0;
    return armed_;
  }

  // The paths of a finished read, below the folder read, and what happened
  // to each; `lost` when the read could not tell (too many changes at
  // once, or the folder read is gone).
  struct Batch {
    std::vector<std::pair<DWORD, std::wstring>> entries;
    bool lost = false;
  };
  Batch take() {
    Batch batch;
    armed_ = false;
    DWORD bytes = 0;
    if (!::GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE)) {
      batch.lost = true;
      return batch;
    }
    if (bytes == 0) {
      batch.lost = true;  // the buffer overflowed
      return batch;
    }
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
      batch.entries.emplace_back(entry->Action,
                                 std::wstring(entry->FileName, entry->FileNameLength / 2));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
    return batch;
  }

 private:
  HANDLE folder_;
  DWORD filter_;
  bool subtree_;
  OVERLAPPED overlapped_{};
  bool armed_ = false;
  // The most a read of a network share can take.
  alignas(DWORD) unsigned char buffer_[64 * 1024];
};

}  // namespace

struct Win32FolderWatch::Current {
  int watch = 0;  // the number of the watch whose batches are raised
  FolderChangeHandler onChange;
};

// The thread of one watched folder. It watches the folder's parent and
// what lies below it, not the folder itself: a handle open on the folder
// would keep a removal of it pending until the handle is closed, so its
// name would stay and nothing would be told.
class Win32FolderWatch::Watcher {
 public:
  using Post = std::function<void(FolderChange)>;

  Watcher(const std::string& folder, Post post) : post_(std::move(post)) {
    const std::string path = withoutEndSeparators(folder);
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) failWithLastError("watch folder", folder);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::SetLastError(ERROR_DIRECTORY);
      failWithLastError("watch folder", folder);
    }
    const auto separator = path.find_last_of("\\/");
    if (separator == std::string::npos || separator + 1 >= path.size()) {
      ::SetLastError(ERROR_INVALID_PARAMETER);  // a drive's root has no parent
      failWithLastError("watch folder", folder);
    }
    name_ = widen(path.substr(separator + 1));
    std::string parent = path.substr(0, separator);
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    HANDLE above = openFolder(parent);
    if (above == INVALID_HANDLE_VALUE) failWithLastError("watch folder", folder);
    read_ = std::make_unique<ChangeRead>(
        above, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, true);
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr || !read_->arm()) failWithLastError("watch folder", folder);
    thread_ = std::thread([this] { run(); });
  }

  ~Watcher() {
    if (thread_.joinable()) {
      ::SetEvent(stop_);
      thread_.join();
    }
    if (stop_ != nullptr) ::CloseHandle(stop_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  void run() {
    while (read_->armed()) {
      const HANDLE waits[2] = {stop_, read_->event()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      const ChangeRead::Batch batch = read_->take();
      FolderChange change;
      // A read that could not tell lost track: any name may be affected.
      change.wholeFolder = batch.lost;
      for (const auto& [action, path] : batch.entries) sort(action, path, change);
      if (change.wholeFolder || !change.names.empty()) post_(std::move(change));
      if (!read_->arm()) post_(FolderChange{{}, true});
    }
  }

  // One entry of the parent: the folder itself, or a file right in it.
  void sort(DWORD action, const std::wstring& path, FolderChange& change) const {
    const auto separator = path.find(L'\\');
    if (separator == std::wstring::npos) {
      // A folder of that name made anew takes nothing away.
      if (action != FILE_ACTION_ADDED && sameName(path, name_)) change.wholeFolder = true;
      return;
    }
    if (!sameName(path.substr(0, separator), name_) || action == FILE_ACTION_MODIFIED) return;
    const std::wstring file = path.substr(separator + 1);
    if (file.find(L'\\') != std::wstring::npos) return;  // deeper down
    // ADDED too: a file moved in from elsewhere may take an existing name.
    change.names.push_back(narrow(file));
  }

  Post post_;
  std::wstring name_;
  std::unique_ptr<ChangeRead> read_;
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

Win32FolderWatch::Win32FolderWatch(EventThread& eventThread)
    : eventThread_(eventThread), current_(std::make_shared<Current>()) {}

Win32FolderWatch::~Win32FolderWatch() { stop(); }

void Win32FolderWatch::watch(const std::string& folder, FolderChangeHandler onChange) {
  stop();
  const int number = ++current_->watch;
  watcher_ =
      std::make_unique<Watcher>(folder, [this, current = current_, number](FolderChange change) {
        eventThread_.post([current, number, change = std::move(change)] {
          if (current->watch != number || !current->onChange) return;
          // A copy: the handler may watch anew, which replaces the one stored.
          const FolderChangeHandler handler = current->onChange;
          handler(change);
        });
      });
  current_->onChange = std::move(onChange);
}

void Win32FolderWatch::stop() {
  watcher_.reset();
  ++current_->watch;
  current_->onChange = nullptr;
}

}  // namespace drennik::win32
