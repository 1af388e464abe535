#include "shared/NFileWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Flags of the notify-filter word.
constexpr std::uint32_t kChangeFileName = 0x0001;
constexpr std::uint32_t kChangeDirName = 0x0002;
constexpr std::uint32_t kChangeAttributes = 0x0004;
constexpr std::uint32_t kChangeSize = 0x0008;
constexpr std::uint32_t kChangeLastWrite = 0x0010;
constexpr std::uint32_t kChangeSecurity = 0x0100;

constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// Events on the watched folder itself that end the watch.
constexpr std::uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

std::atomic<std::uint64_t> NextSerial{1};

}  // namespace

std::uint32_t NotifyFilterWord(TNotifyFilter filter) {
  static constexpr std::uint32_t flags[] = {kChangeFileName, kChangeDirName,   kChangeAttributes,
                                            kChangeSize,     kChangeLastWrite, kChangeSecurity};
  std::uint32_t word = 0;
  for (unsigned i = 0; i < std::size(flags); ++i)
    if (filter.Contains(static_cast<TFileSysNotify>(i))) word |= flags[i];
  return word;
}

std::uint32_t InotifyMask(std::uint32_t filterWord) {
  std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // inotify names files and folders alike; the IN_ISDIR flag of each event
  // tells them apart when the events are read.
  if (filterWord & (kChangeFileName | kChangeDirName)) mask |= kNameEvents;
  if (filterWord & kChangeLastWrite) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (filterWord & kChangeSize) mask |= IN_MODIFY;
  if (filterWord & (kChangeAttributes | kChangeSecurity)) mask |= IN_ATTRIB;
  return mask;
}

bool InotifyEventMatches(std::uint32_t filterWord, std::uint32_t eventMask) {
  if (filterWord == 0) return false;
  if (eventMask & IN_Q_OVERFLOW) return true;  // events were lost: count as a change
  const bool isDir = (eventMask & IN_ISDIR) != 0;
  if ((eventMask & kNameEvents) && (filterWord & (isDir ? kChangeDirName : kChangeFileName)))
    return true;
  if ((eventMask & IN_MODIFY) && (filterWord & (kChangeLastWrite | kChangeSize))) return true;
  if ((eventMask & IN_CLOSE_WRITE) && (filterWord & kChangeLastWrite)) return true;
  if ((eventMask & IN_ATTRIB) && (filterWord & (kChangeAttributes | kChangeSecurity))) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Hand-over of reports to the main thread.
//
// Each worker has one channel. The worker marks a report pending, puts its
// channel on the queue below and posts a queued call to an object that lives
// on the main thread; that call runs the handler and marks the report done.
// The worker waits for "done" or for its own stop request, whichever comes
// first. Deactivation clears Valid before it stops the worker, and the queue
// holds channels only weakly, so a call that runs later finds nothing to do.

struct TReportChannel {
  std::mutex Lock;
  std::condition_variable_any Done;
  bool Valid = true;     // cleared by deactivation: the token
  bool Pending = false;  // a report waits for the main thread
  bool Running = false;  // the handler is running (guards nested event loops)
  bool Raised = false;   // the handler of the last report raised

  // Set on the main thread before the worker starts, never changed after.
  QObject* Target = nullptr;
  TFileWaitThread* Sender = nullptr;
  std::string Directory;
  TFileSysChange Handler;

  // Main thread: runs the pending report, if it is still wanted.
  void Deliver() {
    {
      std::lock_guard<std::mutex> g(Lock);
      if (!Valid || !Pending || Running) return;
      Running = true;
    }
    bool raised = false;
    try {
      Handler(Sender, Directory);
    } catch (...) {
      raised = true;  // the worker ends; nothing is shown
    }
    {
      std::lock_guard<std::mutex> g(Lock);
      Running = false;
      Pending = false;
      Raised = raised;
    }
    Done.notify_all();
  }
};

namespace {

std::mutex QueueLock;
std::vector<std::weak_ptr<TReportChannel>> Queue;

}  // namespace

// The main-thread end of the hand-over. Invoked by name, so that nothing the
// worker builds is handed through the toolkit's event queue.
class TMainThreadCaller : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void RunReports() {
    std::vector<std::weak_ptr<TReportChannel>> batch;
    {
      std::lock_guard<std::mutex> g(QueueLock);
      batch.swap(Queue);
    }
    for (auto& w : batch)
      if (auto channel = w.lock()) channel->Deliver();  // keeps the channel alive meanwhile
  }
};

namespace {

// One caller per application, owned by it. Main thread only.
QObject* MainThreadCaller() {
  static QPointer<TMainThreadCaller> caller;
  if (!caller) {
    caller = new TMainThreadCaller;
    if (auto* app = QCoreApplication::instance()) {
      caller->moveToThread(app->thread());
      caller->setParent(app);
    }
  }
  return caller.data();
}

}  // namespace

// ---------------------------------------------------------------------------

TFileWaitThread::TFileWaitThread(const std::string& Directory, bool WatchSubtree,
                                 std::uint32_t NotifyFilter, TFileSysChange CallBack)
    : lpPathName(Directory),
      bWatchSubtree(WatchSubtree),
      dwNotifyFilter(NotifyFilter),
      FSerial(NextSerial.fetch_add(1)),
      FChannel(std::make_shared<TReportChannel>()) {
  FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without it a stop waits for the time-out
  FChannel->Target = MainThreadCaller();
  FChannel->Sender = this;
  FChannel->Directory = Directory;
  FChannel->Handler = std::move(CallBack);
}

TFileWaitThread::~TFileWaitThread() {
  Stop();
  if (FWakeFd >= 0) close(FWakeFd);
}

void TFileWaitThread::Start() {
  if (FThread.joinable()) return;
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
  // Wait (briefly: setting up the watch takes microseconds) until the folder is
  // watched, so that no change made after activation returned is missed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!FReady.load() && !FFinished.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void TFileWaitThread::Stop() {
  {
    std::lock_guard<std::mutex> g(FChannel->Lock);
    FChannel->Valid = false;
  }
  if (FThread.joinable()) {
    FThread.request_stop();  // wakes the poll and a wait for the main thread
    FThread.join();
  }
}

void TFileWaitThread::SendErrorReport(int code) const {
  std::fprintf(stderr, "TFileWaitThread Error, code %d\n", code);
}

bool TFileWaitThread::SendChangeReport(const std::stop_token& stop) {
  TReportChannel& ch = *FChannel;
  if (!ch.Handler) return true;  // no handler: the change is dropped
  {
    std::lock_guard<std::mutex> g(ch.Lock);
    if (!ch.Valid) return false;
    ch.Pending = true;
    ch.Raised = false;
  }
  {
    std::lock_guard<std::mutex> g(QueueLock);
    Queue.push_back(FChannel);
  }
  QMetaObject::invokeMethod(ch.Target, "RunReports", Qt::QueuedConnection);
  std::unique_lock<std::mutex> l(ch.Lock);
  if (!ch.Done.wait(l, stop, [&] { return !ch.Pending; })) return false;  // asked to stop
  return !ch.Raised;
}

namespace {

// The inotify watches of one worker: the folder itself and, when sub-folders
// are watched too, one watch per sub-folder, kept up to date as folders come
// and go.
class TWatchSet {
 public:
  // `report` receives the error number of a sub-folder that cannot be watched.
  TWatchSet(int fd, std::uint32_t mask, bool subtree, std::function<void(int)> report)
      : FFd(fd),
        FMask(subtree ? mask | IN_CREATE | IN_MOVED_TO : mask),
        FSubtree(subtree),
        FReport(std::move(report)) {}

  // Returns 0 or the error number of the failed call.
  int AddRoot(const std::string& path) {
    FRoot = inotify_add_watch(FFd, path.c_str(), FMask);
    if (FRoot < 0) return errno;
    FPaths[FRoot] = path;
    return 0;
  }
  int Root() const { return FRoot; }

  // Adds watches for every folder below `path` (not following links).
  void AddTree(const std::string& path, const std::stop_token& stop) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (stop.stop_requested()) return;
      std::error_code ec2;
      if (!it->is_directory(ec2) || it->is_symlink(ec2)) continue;
      AddOne(it->path().string());
    }
  }

  void AddOne(const std::string& path) {
    const int wd = inotify_add_watch(FFd, path.c_str(), FMask | IN_DONT_FOLLOW);
    if (wd >= 0) {
      FPaths[wd] = path;
    } else if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) {
      FReport(errno);  // for instance the watch limit is reached
    }
  }

  bool Known(int wd) const { return FPaths.count(wd) != 0; }

  // Keeps the sub-folder watches in step with one event. Events of the root
  // that end the watch are the caller's business.
  void Follow(const inotify_event& ev, const std::stop_token& stop) {
    if (ev.mask & IN_IGNORED) {
      FPaths.erase(ev.wd);
      return;
    }
    if (!FSubtree || !(ev.mask & IN_ISDIR) || ev.len == 0) return;
    auto parent = FPaths.find(ev.wd);
    if (parent == FPaths.end()) return;
    const std::string path = parent->second + "/" + ev.name;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      AddOne(path);
      AddTree(path, stop);
    } else if (ev.mask & IN_MOVED_FROM) {
      // The folder left the tree (or moves within it and comes back as
      // IN_MOVED_TO): its watches no longer belong to the watched tree.
      const std::string prefix = path + "/";
      for (auto p = FPaths.begin(); p != FPaths.end();) {
        if (p->first != FRoot && (p->second == path || p->second.starts_with(prefix))) {
          inotify_rm_watch(FFd, p->first);
          p = FPaths.erase(p);
        } else {
          ++p;
        }
      }
    }
  }

 private:
  int FFd;
  std::uint32_t FMask;
  bool FSubtree;
  std::function<void(int)> FReport;
  int FRoot = -1;
  std::unordered_map<int, std::string> FPaths;
};

class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

}  // namespace

void TFileWaitThread::Execute(std::stop_token stop) {
  struct TEnd {
    std::atomic<bool>& Finished;
    ~TEnd() { Finished.store(true); }
  } end{FFinished};

  // Two steps below the process's own priority: waiting is never urgent.
  const int tid = static_cast<int>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(nice + 2, 19));

  TFd notify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const int openError = notify.Get() < 0 ? errno : 0;
  if (stop.stop_requested()) return;
  if (openError != 0) {
    SendErrorReport(openError);
    return;
  }
  TWatchSet watches(notify.Get(), InotifyMask(dwNotifyFilter), bWatchSubtree,
                    [this](int code) { SendErrorReport(code); });
  if (const int e = watches.AddRoot(lpPathName); e != 0) {
    SendErrorReport(e);
    return;
  }
  if (bWatchSubtree) watches.AddTree(lpPathName, stop);
  FReady.store(true);

  std::stop_callback wake(stop, [this] {
    if (FWakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(FWakeFd, &one, sizeof one);
    }
  });

  alignas(inotify_event) char buffer[64 * 1024];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{notify.Get(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    const int n = poll(fds, FWakeFd >= 0 ? 2 : 1, FTimeOut);
    if (n < 0) {
      if (errno == EINTR) continue;
      SendErrorReport(errno);  // the wait failed: the worker ends
      return;
    }
    if (n == 0 || !(fds[0].revents & POLLIN)) continue;  // time-out or stop request

    // Drain every event of this wake-up: one report for all of them.
    bool changed = false;
    bool gone = false;
    for (;;) {
      const ssize_t len = read(notify.Get(), buffer, sizeof buffer);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) SendErrorReport(errno);  // re-arming failed: go on waiting
        break;
      }
      if (len == 0) break;
      for (ssize_t at = 0; at < len;) {
        const auto& ev = *reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if (ev.wd == watches.Root() && (ev.mask & kGoneEvents)) {
          gone = true;
          continue;
        }
        if (!(ev.mask & IN_Q_OVERFLOW) && !watches.Known(ev.wd)) continue;  // a dropped watch
        if (InotifyEventMatches(dwNotifyFilter, ev.mask)) changed = true;
        watches.Follow(ev, stop);
      }
    }
    if (changed && !SendChangeReport(stop)) return;
    if (gone) {
      SendErrorReport(ENOENT);  // the folder was removed or moved away
      return;
    }
  }
}

// ---------------------------------------------------------------------------

TNFileWatcher::TNFileWatcher(QObject* AOwner) : QObject(AOwner), FDirectory("/etc") {}

TNFileWatcher::~TNFileWatcher() { SetActive(false); }

void TNFileWatcher::SetMonitoredDirectory(const std::string& Value) {
  if (Value == FDirectory) return;
  std::error_code ec;
  if (!Value.empty() && std::filesystem::is_directory(Value, ec)) {
    FDirectory = Value;
    Restart();
  } else {
    SetActive(false);
  }
}

void TNFileWatcher::SetWatchSubtree(bool Value) {
  if (Value == FWatchSubtree) return;
  FWatchSubtree = Value;
  Restart();
}

void TNFileWatcher::SetNotifyFilter(TNotifyFilter Value) {
  if (Value == FNotifyFilter) return;
  FNotifyFilter = Value;
  Restart();
}

void TNFileWatcher::Restart() {
  if (Active()) {
    SetActive(false);
    SetActive(true);
  }
}

bool TNFileWatcher::Active() {
  if (!FWaitThread) FActive = false;
  return FActive;
}

void TNFileWatcher::SetActive(bool Value) {
  if (Value == FActive) return;
  if (!Value) {
    std::unique_ptr<TFileWaitThread> worker = std::move(FWaitThread);
    if (worker) worker->Stop();
  } else {
    FWaitThread = std::make_unique<TFileWaitThread>(
        FDirectory, FWatchSubtree, NotifyFilterWord(FNotifyFilter), FOnFileSysChange);
    FWaitThread->Start();
  }
  FActive = Value;
}

TWatcherState TNFileWatcher::State() const {
  if (!FWaitThread) return TWatcherState::wsInactive;
  return FWaitThread->Finished() ? TWatcherState::wsFailed : TWatcherState::wsWatching;
}

#include "NFileWatcher.moc"
