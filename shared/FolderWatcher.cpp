#include "shared/FolderWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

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

// Wait time-out in milliseconds: how soon a stop request is noticed without
// the wake-up descriptor.
constexpr int kWaitTimeoutMs = 100;

}  // namespace

std::uint32_t changeFilterWord(FolderWatcher::ChangeSet changes) {
  static constexpr std::uint32_t flags[] = {kChangeFileName, kChangeDirName,   kChangeAttributes,
                                            kChangeSize,     kChangeLastWrite, kChangeSecurity};
  std::uint32_t word = 0;
  for (unsigned i = 0; i < std::size(flags); ++i)
    if (changes.contains(static_cast<FolderWatcher::Change>(i))) word |= flags[i];
  return word;
}

std::uint32_t inotifyMask(std::uint32_t filterWord) {
  std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // inotify names files and folders alike; the IN_ISDIR flag of each event
  // tells them apart when the events are read.
  if (filterWord & (kChangeFileName | kChangeDirName)) mask |= kNameEvents;
  if (filterWord & kChangeLastWrite) mask |= IN_MODIFY | IN_CLOSE_WRITE;
  if (filterWord & kChangeSize) mask |= IN_MODIFY;
  if (filterWord & (kChangeAttributes | kChangeSecurity)) mask |= IN_ATTRIB;
  return mask;
}

bool inotifyEventMatches(std::uint32_t filterWord, std::uint32_t eventMask) {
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
// Each worker has one channel and one receiver, an object that lives on the
// main thread. The worker marks a report pending and posts a queued call of
// the receiver's deliver(); that call runs the handler and marks the report
// done. The worker waits for "done" or for its own stop request, whichever
// comes first. Deactivation clears `valid` (the token) before it stops the
// worker, and the receiver holds its channel only weakly, so a call that
// runs later finds nothing to do.

namespace {

struct ReportChannel {
  std::mutex lock;
  std::condition_variable_any done;
  bool valid = true;     // cleared by deactivation: the token
  bool pending = false;  // a report waits for the main thread
  bool running = false;  // the handler is running (guards nested event loops)
  bool raised = false;   // the handler of the last report raised

  // Set on the main thread before the worker starts, never changed after.
  std::string folder;
  FolderWatcher::Handler handler;

  // Main thread: runs the pending report, if it is still wanted.
  void deliver() {
    {
      std::lock_guard<std::mutex> g(lock);
      if (!valid || !pending || running) return;
      running = true;
    }
    bool handlerRaised = false;
    try {
      handler(folder);
    } catch (...) {
      handlerRaised = true;  // the worker ends; nothing is shown
    }
    {
      std::lock_guard<std::mutex> g(lock);
      running = false;
      pending = false;
      raised = handlerRaised;
    }
    done.notify_all();
  }

  bool isRunning() {
    std::lock_guard<std::mutex> g(lock);
    return running;
  }
};

// The main-thread end of the hand-over. Its call is posted by name without
// arguments, so that nothing the worker builds passes through the toolkit's
// event queue: the report itself stays behind the channel's lock.
class ReportReceiver : public QObject {
  Q_OBJECT

 public:
  explicit ReportReceiver(std::weak_ptr<ReportChannel> channel) : m_channel(std::move(channel)) {
    if (auto* app = QCoreApplication::instance()) {
      moveToThread(app->thread());
      setParent(app);  // cleans up a receiver whose deferred deletion never came
    }
  }

  Q_INVOKABLE void deliver() {
    if (auto channel = m_channel.lock()) channel->deliver();  // keeps the channel alive meanwhile
  }

 private:
  std::weak_ptr<ReportChannel> m_channel;
};

}  // namespace

// ---------------------------------------------------------------------------

// The worker: waits for changes of one folder on a thread of its own and runs
// each report on the Qt main thread while it waits for that report to finish.
// Created and destroyed on the main thread; created stopped, started by start().
class FolderWatcher::Worker {
 public:
  Worker(const std::string& folder, bool watchSubtree, std::uint32_t filterWord, Handler handler);
  // Stops the thread and joins it (see stop()).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread and returns once the folder is watched or missing and
  // waited for (or the worker ended, or half a second passed).
  void start();
  // Invalidates the report token, so that no report reaches the handler any
  // more, asks the thread to stop and joins it. The thread notices the request
  // at once (a wake-up descriptor and a stop-aware wait for the main thread),
  // so this returns promptly, also while a report waits for the main thread.
  void stop();

  // True once the thread body has ended by itself: the notification failed
  // to open, a wait failed, the folder could not be watched for another
  // reason than being missing, or the handler raised.
  bool isFinished() const { return m_finished.load(); }
  // True while the folder is being watched: changes from now on are seen.
  // False while a removed folder is waited for.
  bool isReady() const { return m_ready.load(); }

 private:
  void run(std::stop_token stop);
  // Runs one change report on the main thread and waits until it has run;
  // false when the worker must end (stop requested or the handler raised).
  bool sendChangeReport(const std::stop_token& stop);
  void sendErrorReport(int code) const;

  int m_wakeFd = -1;  // eventfd written by a stop request
  const std::string m_folder;
  const bool m_watchSubtree;
  const std::uint32_t m_filterWord;
  std::shared_ptr<ReportChannel> m_channel;  // the report token and the handler
  ReportReceiver* m_receiver;
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_ready{false};
  std::atomic<bool> m_settled{false};  // watching, or waiting for the folder to appear
  std::jthread m_thread;
};

FolderWatcher::Worker::Worker(const std::string& folder, bool watchSubtree,
                              std::uint32_t filterWord, Handler handler)
    : m_folder(folder),
      m_watchSubtree(watchSubtree),
      m_filterWord(filterWord),
      m_channel(std::make_shared<ReportChannel>()),
      m_receiver(new ReportReceiver(m_channel)) {
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without it a stop waits for the time-out
  m_channel->folder = folder;
  m_channel->handler = std::move(handler);
}

FolderWatcher::Worker::~Worker() {
  stop();
  if (m_wakeFd >= 0) close(m_wakeFd);
  // A handler may stop its own watcher: its receiver is then still on the
  // call stack and goes once that call has returned.
  if (m_channel->isRunning())
    m_receiver->deleteLater();
  else
    delete m_receiver;  // also drops a call still queued for it
}

void FolderWatcher::Worker::start() {
  if (m_thread.joinable()) return;
  m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
  // Wait (briefly: setting up the watch takes microseconds) until the folder is
  // watched, so that no change made after activation returned is missed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!m_settled.load() && !m_finished.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void FolderWatcher::Worker::stop() {
  {
    std::lock_guard<std::mutex> g(m_channel->lock);
    m_channel->valid = false;
  }
  if (m_thread.joinable()) {
    m_thread.request_stop();  // wakes the poll and a wait for the main thread
    m_thread.join();
  }
}

void FolderWatcher::Worker::sendErrorReport(int code) const {
  std::fprintf(stderr, "TFileWaitThread Error, code %d\n", code);
}

bool FolderWatcher::Worker::sendChangeReport(const std::stop_token& stop) {
  ReportChannel& ch = *m_channel;
  if (!ch.handler) return true;  // no handler: the change is dropped
  {
    std::lock_guard<std::mutex> g(ch.lock);
    if (!ch.valid) return false;
    ch.pending = true;
    ch.raised = false;
  }
  QMetaObject::invokeMethod(m_receiver, "deliver", Qt::QueuedConnection);
  std::unique_lock<std::mutex> l(ch.lock);
  if (!ch.done.wait(l, stop, [&] { return !ch.pending; })) return false;  // asked to stop
  return !ch.raised;
}

namespace {

// The inotify watches of one worker: the folder itself and, when sub-folders
// are watched too, one watch per sub-folder, kept up to date as folders come
// and go.
class WatchSet {
 public:
  // `report` receives the error number of a sub-folder that cannot be watched.
  WatchSet(int fd, std::uint32_t mask, bool subtree, std::function<void(int)> report)
      : m_fd(fd),
        m_mask(subtree ? mask | IN_CREATE | IN_MOVED_TO : mask),
        m_subtree(subtree),
        m_report(std::move(report)) {}

  // Returns 0 or the error number of the failed call.
  int addRoot(const std::string& path) {
    m_root = inotify_add_watch(m_fd, path.c_str(), m_mask);
    if (m_root < 0) return errno;
    m_paths[m_root] = path;
    return 0;
  }
  int root() const { return m_root; }

  // Drops every watch (the folder went away): events of the old watches that
  // are still queued then belong to no known watch and are skipped.
  void clear() {
    for (const auto& [wd, path] : m_paths) inotify_rm_watch(m_fd, wd);  // fails for gone ones
    m_paths.clear();
    m_root = -1;
  }

  // Adds watches for every folder below `path` (not following links).
  void addTree(const std::string& path, const std::stop_token& stop) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (stop.stop_requested()) return;
      std::error_code ec2;
      if (!it->is_directory(ec2) || it->is_symlink(ec2)) continue;
      addOne(it->path().string());
    }
  }

  void addOne(const std::string& path) {
    const int wd = inotify_add_watch(m_fd, path.c_str(), m_mask | IN_DONT_FOLLOW);
    if (wd >= 0) {
      m_paths[wd] = path;
    } else if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) {
      m_report(errno);  // for instance the watch limit is reached
    }
  }

  bool isKnown(int wd) const { return m_paths.count(wd) != 0; }

  // Keeps the sub-folder watches in step with one event. Events of the root
  // that end the watch are the caller's business.
  void follow(const inotify_event& ev, const std::stop_token& stop) {
    if (ev.mask & IN_IGNORED) {
      m_paths.erase(ev.wd);
      return;
    }
    if (!m_subtree || !(ev.mask & IN_ISDIR) || ev.len == 0) return;
    auto parent = m_paths.find(ev.wd);
    if (parent == m_paths.end()) return;
    const std::string path = parent->second + "/" + ev.name;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      addOne(path);
      addTree(path, stop);
    } else if (ev.mask & IN_MOVED_FROM) {
      // The folder left the tree (or moves within it and comes back as
      // IN_MOVED_TO): its watches no longer belong to the watched tree.
      const std::string prefix = path + "/";
      for (auto p = m_paths.begin(); p != m_paths.end();) {
        if (p->first != m_root && (p->second == path || p->second.starts_with(prefix))) {
          inotify_rm_watch(m_fd, p->first);
          p = m_paths.erase(p);
        } else {
          ++p;
        }
      }
    }
  }

 private:
  int m_fd;
  std::uint32_t m_mask;
  bool m_subtree;
  std::function<void(int)> m_report;
  int m_root = -1;
  std::unordered_map<int, std::string> m_paths;
};

// Closes a file descriptor at the end of its scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

namespace {

// Error numbers of a folder that is not there (now): wait for it to come back.
bool isMissing(int error) { return error == ENOENT || error == ENOTDIR; }

// The nearest existing folder above `folder` (the current folder for a
// relative path without any).
std::string nearestExistingParent(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(folder).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // a trailing "/"
  for (;;) {
    fs::path up = p.parent_path();
    if (up.empty()) return ".";
    std::error_code ec;
    if (fs::is_directory(up, ec) || up == p) return up.string();
    p = up;
  }
}

}  // namespace

void FolderWatcher::Worker::run(std::stop_token stop) {
  struct FinishedOnExit {
    std::atomic<bool>& finished;
    ~FinishedOnExit() { finished.store(true); }
  } finishedOnExit{m_finished};

  // Two steps below the process's own priority: waiting is never urgent.
  const int tid = static_cast<int>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(nice + 2, 19));

  FileDescriptor notify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const int openError = notify.get() < 0 ? errno : 0;
  if (stop.stop_requested()) return;
  if (openError != 0) {
    sendErrorReport(openError);
    return;
  }
  WatchSet watches(notify.get(), inotifyMask(m_filterWord), m_watchSubtree,
                   [this](int code) { sendErrorReport(code); });

  // While the folder is missing (removed, moved away, or not made yet) the
  // nearest existing folder above it is watched for new names, and every
  // wake-up (an event there or the time-out) tries the folder again.
  int parentWatch = -1;
  const auto dropParentWatch = [&] {
    if (parentWatch >= 0) inotify_rm_watch(notify.get(), parentWatch);
    parentWatch = -1;
  };
  // Returns 0 once the folder is watched, or the error number of the try.
  const auto watchFolder = [&]() -> int {
    watches.clear();
    if (const int e = watches.addRoot(m_folder); e != 0) {
      if (isMissing(e)) {
        const int wd = inotify_add_watch(notify.get(), nearestExistingParent(m_folder).c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd != parentWatch) dropParentWatch();
        parentWatch = wd;
      }
      return e;
    }
    dropParentWatch();
    if (m_watchSubtree) watches.addTree(m_folder, stop);
    m_ready.store(true);
    return 0;
  };
  if (const int e = watchFolder(); e != 0 && !isMissing(e)) {
    sendErrorReport(e);
    return;
  }
  m_settled.store(true);

  std::stop_callback wake(stop, [this] {
    if (m_wakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(m_wakeFd, &one, sizeof one);
    }
  });

  alignas(inotify_event) char buffer[64 * 1024];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{notify.get(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int n = poll(fds, m_wakeFd >= 0 ? 2 : 1, kWaitTimeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      sendErrorReport(errno);  // the wait failed: the worker ends
      return;
    }
    if (stop.stop_requested()) return;

    if (!m_ready.load()) {
      // Waiting for the folder: queued events only say "try again".
      while (read(notify.get(), buffer, sizeof buffer) > 0) {
      }
      const int e = watchFolder();
      if (e == 0) {
        // It is back: whatever it holds now may differ from before.
        if (!sendChangeReport(stop)) return;
      } else if (!isMissing(e)) {
        sendErrorReport(e);
        return;
      }
      continue;
    }
    if (n == 0 || !(fds[0].revents & POLLIN)) continue;  // time-out or stop request

    // Drain every event of this wake-up: one report for all of them.
    bool changed = false;
    bool gone = false;
    for (;;) {
      const ssize_t len = read(notify.get(), buffer, sizeof buffer);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) sendErrorReport(errno);  // re-arming failed: go on waiting
        break;
      }
      if (len == 0) break;
      for (ssize_t at = 0; at < len;) {
        const auto& ev = *reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if (ev.wd == watches.root() && (ev.mask & kGoneEvents)) {
          gone = true;
          continue;
        }
        if (!(ev.mask & IN_Q_OVERFLOW) && !watches.isKnown(ev.wd)) continue;  // a dropped watch
        if (inotifyEventMatches(m_filterWord, ev.mask)) changed = true;
        watches.follow(ev, stop);
      }
    }
    if (gone) {
      // Removed or moved away: a moved folder keeps its watch, so every watch
      // is dropped and the folder is watched again by its name, at once when
      // a folder of that name is there already, or once it comes back.
      m_ready.store(false);
      const int e = watchFolder();
      if (e != 0 && !isMissing(e)) {
        sendErrorReport(e);
        return;
      }
      changed = true;
    }
    if (changed && !sendChangeReport(stop)) return;
  }
}

// ---------------------------------------------------------------------------

FolderWatcher::FolderWatcher(QObject* parent) : QObject(parent), m_folder("/etc") {}

FolderWatcher::~FolderWatcher() { setActive(false); }

void FolderWatcher::setFolder(const std::string& folder) {
  if (folder == m_folder) return;
  std::error_code ec;
  if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
    m_folder = folder;
    restart();
  } else {
    setActive(false);
  }
}

void FolderWatcher::setWatchSubtree(bool watch) {
  if (watch == m_watchSubtree) return;
  m_watchSubtree = watch;
  restart();
}

void FolderWatcher::setChanges(ChangeSet changes) {
  if (changes == m_changes) return;
  m_changes = changes;
  restart();
}

void FolderWatcher::restart() {
  if (isActive()) {
    setActive(false);
    setActive(true);
  }
}

bool FolderWatcher::isActive() {
  if (!m_worker) m_active = false;
  return m_active;
}

void FolderWatcher::setActive(bool active) {
  if (active == m_active) return;
  if (!active) {
    std::unique_ptr<Worker> worker = std::move(m_worker);
    if (worker) worker->stop();
  } else {
    m_worker =
        std::make_unique<Worker>(m_folder, m_watchSubtree, changeFilterWord(m_changes), m_handler);
    ++m_workersStarted;
    m_worker->start();
  }
  m_active = active;
}

FolderWatcher::State FolderWatcher::state() const {
  if (!m_worker) return State::Inactive;
  return m_worker->isFinished() ? State::Failed : State::Watching;
}

bool FolderWatcher::workerReady() const { return m_worker && m_worker->isReady(); }

std::uint64_t FolderWatcher::workerSerial() const { return m_worker ? m_workersStarted : 0; }

#include "FolderWatcher.moc"
