#include "store/AckStore.h"

#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>

#include "store/HistorySchema.h"
#include "store/SqliteDb.h"
#include "platform/PlatformPaths.h"

using namespace history_schema;

namespace {

std::int64_t nowMs() { return toHistoryTime(std::chrono::system_clock::now()); }

// A writer's log grows before its commit shows: the writer syncs the log
// to disk and only then marks the commit in shared memory, which the
// folder's watch does not see. So after the folder changed, or once it is
// first watched, the file is looked at again at these times after the
// change, also when a busy disk holds the sync up for seconds.
// Each look is one read of the file's version number.
constexpr std::chrono::milliseconds kSettleLooks[] = {
    std::chrono::milliseconds(20),   std::chrono::milliseconds(100),
    std::chrono::milliseconds(250),  std::chrono::milliseconds(600),
    std::chrono::milliseconds(1500), std::chrono::milliseconds(4000),
    std::chrono::milliseconds(10000)};
constexpr int kSettleCount = static_cast<int>(std::size(kSettleLooks));

struct Op {
  bool add = true;
  Acknowledgement ack;
};

// The entries of the file with the changes not written yet on top, without
// the expired ones.
template <typename Ops>
std::vector<Acknowledgement> compose(const std::vector<Acknowledgement>& table, const Ops& pending,
                                     std::int64_t now) {
  std::vector<Acknowledgement> out = table;
  for (const Op& op : pending) {
    if (op.add) {
      std::erase_if(out, [&](const Acknowledgement& a) { return a.sameSubject(op.ack); });
      out.push_back(op.ack);
    } else {
      std::erase_if(out, [&](const Acknowledgement& a) {
        return a.sameSubject(op.ack) && a.atMs == op.ack.atMs;
      });
    }
  }
  std::erase_if(out, [&](const Acknowledgement& a) { return a.expired(now); });
  return out;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

struct AckStore::Shared {
  std::string path;
  AckStoreOptions options;
  // Wakes the worker's wait on the file (add, end, flush, stop); -1 when it
  // could not be made: the worker then waits on `wake` and polls.
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  mutable std::mutex lock;
  std::condition_variable wake;  // the worker: work or stop
  std::condition_variable done;  // waiters: a round ended
  std::deque<Op> pending;        // not written yet, oldest first
  std::uint64_t queued = 0;      // ops handed over so far
  std::uint64_t written = 0;     // of those, the ones in the file (or moot)
  std::vector<Acknowledgement> table;  // as the file was read last
  AcknowledgementSet current = std::make_shared<const std::vector<Acknowledgement>>();
  bool readOnce = false;
  bool stop = false;
  bool finished = false;
  std::string problem;
  sqlite3* interruptible = nullptr;

  std::mutex handlerLock;  // held while the handler runs
  ChangedHandler handler;

  // Makes current() again from the table and what waits; true when it changed.
  // Under lock.
  bool recompose() {
    auto next = compose(table, pending, nowMs());
    if (next == *current) return false;
    current = std::make_shared<const std::vector<Acknowledgement>>(std::move(next));
    return true;
  }

  // Wakes the worker. Any thread, with or without lock.
  void kick() {
    wake.notify_all();
    if (wakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }
  }

  void notifyChanged() {
    std::lock_guard<std::mutex> g(handlerLock);
    if (handler) handler();
  }

  void setProblem(const std::string& text) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (problem == text) return;
      problem = text;
    }
    if (!text.empty() && options.printMessages) std::fprintf(stderr, "vexilor: %s\n", text.c_str());
  }
};

namespace {

class AckWorker {
 public:
  explicit AckWorker(std::shared_ptr<AckStore::Shared> shared) : m_sh(std::move(shared)) {}

  void run() {
    pthread_setname_np(pthread_self(), "vexilor-acks");
    for (;;) {
      std::vector<Op> ops;
      bool stopping = false;
      {
        std::unique_lock<std::mutex> l(m_sh->lock);
        if (m_sh->readOnce && !m_sh->stop && m_sh->queued <= m_tried) {
          if (m_sh->wakeFd < 0) {
            m_sh->wake.wait_for(l, m_sh->options.pollInterval, [&] {
              return m_sh->stop || m_sh->queued > m_tried;
            });
          } else {
            const std::chrono::milliseconds timeout = nextLook();
            l.unlock();
            if (waitForWake(timeout)) settleFromNow();
            else passSettleLooks();
            l.lock();
          }
        }
        stopping = m_sh->stop;
        ops.assign(m_sh->pending.begin(), m_sh->pending.end());
        m_tried = m_sh->queued;
      }
      const std::uint64_t upTo = m_tried;
      m_retrySoon = false;
      watchFolder();
      const bool wrote = writeOps(ops);
      if (!wrote) m_retrySoon = true;  // kept in memory and tried again within a poll
      bool read = readTable();
      if (wrote && !read && !ops.empty()) {
        // Written, but the file could not be read back (busy): the table as
        // read last, with what was just written, so that nothing flickers.
        m_table = compose(m_table, ops, nowMs());
        read = true;
      }
      bool changed = false;
      {
        std::lock_guard<std::mutex> l(m_sh->lock);
        if (wrote) {
          m_sh->pending.erase(m_sh->pending.begin(),
                              m_sh->pending.begin() + static_cast<std::ptrdiff_t>(ops.size()));
          m_sh->written = upTo;
        }
        if (read) m_sh->table = m_table;
        changed = m_sh->recompose();
        m_sh->readOnce = true;
        if (stopping) {
          m_sh->interruptible = nullptr;
        }
      }
      m_sh->done.notify_all();
      if (changed) m_sh->notifyChanged();
      if (stopping) break;
    }
    m_read = SqliteStatement();
    m_version = SqliteStatement();
    m_db.close();
    if (m_inotify >= 0) ::close(m_inotify);
    {
      std::lock_guard<std::mutex> l(m_sh->lock);
      m_sh->finished = true;
    }
    m_sh->done.notify_all();
  }

 private:
  // Watches the file's folder, so that a change by another program is seen
  // at once and an unchanged file is not looked at. Tried again each round
  // while the folder is missing.
  void watchFolder() {
    if (m_sh->wakeFd < 0 || m_watch >= 0) return;
    if (m_inotify < 0) m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) return;
    std::string folder = folderOf(m_sh->path);
    if (folder.empty()) folder = m_sh->path.starts_with('/') ? "/" : ".";
    m_watch = ::inotify_add_watch(m_inotify, folder.c_str(),
                                  IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR);
    // A write that began before the watch is seen by the looks that follow.
    if (m_watch >= 0) settleFromNow();
  }

  void settleFromNow() {
    m_changedAt = std::chrono::steady_clock::now();
    m_settle = 0;
  }

  // Counts the looks whose time has come; a wake for another reason before
  // a look's time leaves that look due.
  void passSettleLooks() {
    const auto since = std::chrono::steady_clock::now() - m_changedAt;
    while (m_settle < kSettleCount && since >= kSettleLooks[m_settle]) ++m_settle;
  }

  // How long the worker may wait for a change: until an entry's time is
  // over, and no longer than the options allow. Under lock.
  std::chrono::milliseconds nextLook() const {
    const AckStoreOptions& o = m_sh->options;
    std::chrono::milliseconds wait = m_watch >= 0 && !m_retrySoon ? o.watchedLook : o.pollInterval;
    if (m_settle < kSettleCount) {
      const auto due = m_changedAt + kSettleLooks[m_settle] - std::chrono::steady_clock::now();
      wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                     std::chrono::ceil<std::chrono::milliseconds>(due)));
    }
    const std::int64_t now = nowMs();
    for (const Acknowledgement& a : *m_sh->current)
      if (a.untilMs > now) wait = std::min(wait, std::chrono::milliseconds(a.untilMs - now + 1));
    return wait;
  }

  // Waits for a kick, a change in the folder or the timeout; takes what woke
  // it. True when the folder changed.
  bool waitForWake(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{m_sh->wakeFd, POLLIN, 0}, {m_inotify, POLLIN, 0}};
    const nfds_t n = m_watch >= 0 ? 2 : 1;
    const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
    if (::poll(fds, n, ms) <= 0) return false;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto r = ::read(m_sh->wakeFd, &count, sizeof count);
    }
    if (n < 2 || fds[1].revents == 0) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // The folder went (or was moved): watch it again once it is back.
        if (e->wd == m_watch && (e->mask & IN_IGNORED) != 0) m_watch = -1;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return true;
  }

  // Opens the file when it is there (or, with create, makes it). False when
  // there is none or it cannot be opened; a problem is said then.
  bool open(bool create) {
    if (m_db.isOpen()) return true;
    const std::string& path = m_sh->path;
    if (!create && !fileExists(path)) return false;
    if (create) {
      const std::string folder = folderOf(path);
      if (!folder.empty() && !makeFolders(folder)) {
        m_sh->setProblem("The acknowledgements cannot be kept: the folder " + folder +
                         " cannot be made (" + std::strerror(errno) + ").");
        return false;
      }
    }
    const int busy = static_cast<int>(m_sh->options.busyTimeout.count());
    try {
      try {
        m_db.open(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                            SQLITE_OPEN_NOMUTEX,
                  busy);
        m_readOnly = sqlite3_db_readonly(m_db.handle(), "main") == 1;
      } catch (const SqliteError&) {
        if (create) throw;
        m_db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy);
        m_readOnly = true;
      }
      {
        std::lock_guard<std::mutex> l(m_sh->lock);
        m_sh->interruptible = m_db.handle();
      }
      m_walSet = false;
      m_version = m_db.prepare("PRAGMA data_version");
      m_lastVersion = -1;
      return true;
    } catch (const SqliteError& e) {
      closeAfter(e);
      return false;
    }
  }

  void closeAfter(const SqliteError& e) {
    m_sh->setProblem("The acknowledgements in " + m_sh->path + " cannot be used (" + e.what() +
                     ").");
    {
      std::lock_guard<std::mutex> l(m_sh->lock);
      m_sh->interruptible = nullptr;
    }
    m_read = SqliteStatement();
    m_version = SqliteStatement();
    m_db.close();
  }

  static bool isBusy(const SqliteError& e) {
    return e.primaryCode() == SQLITE_BUSY || e.primaryCode() == SQLITE_LOCKED;
  }

  // The file's layout number; throws when the file is not one this program
  // may write: made by a newer Vexilor, or another program's database.
  std::int64_t ourLayout() {
    std::int64_t version = 0;
    if (const std::string refusal = layoutRefusal(m_db, version); !refusal.empty())
      throw SqliteError(SQLITE_CANTOPEN, "it " + refusal);
    return version;
  }

  // Brings the layout up to this program's (a new file gets all of it).
  void ensureLayout() { upgradeLayout(m_db, ourLayout()); }

  bool writeOps(const std::vector<Op>& ops) {
    const std::int64_t now = nowMs();
    const bool anyExpired = std::any_of(m_table.begin(), m_table.end(),
                                        [&](const Acknowledgement& a) { return a.expired(now); });
    if (ops.empty() && !anyExpired) return true;
    const bool anyAdd = std::any_of(ops.begin(), ops.end(), [](const Op& o) { return o.add; });
    if (!open(anyAdd)) {
      if (anyAdd) m_readProblem = false;  // what was said stands until a write succeeds
      return ops.empty() || !anyAdd;      // nothing to end in no file
    }
    if (m_readOnly) {
      if (!ops.empty()) {
        m_sh->setProblem("The acknowledgements cannot be kept: " + m_sh->path +
                         " is read-only.");
        m_readProblem = false;
      }
      return ops.empty();
    }
    try {
      // Only a write changes the file: reading leaves a foreign file as it is.
      if (!m_walSet) {
        ourLayout();
        SqliteStatement mode = m_db.prepare("PRAGMA journal_mode=WAL");
        mode.step();
        m_walSet = true;
      }
      m_db.exec("BEGIN IMMEDIATE");
      try {
        ensureLayout();
        SqliteStatement put = m_db.prepare(
            "INSERT OR REPLACE INTO acks(scope, grp, kind, title, target, port, reason, who, at, "
            "until, note) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        SqliteStatement del = m_db.prepare(
            "DELETE FROM acks WHERE scope = ?1 AND grp = ?2 AND kind = ?3 AND title = ?4 AND "
            "target = ?5 AND port = ?6 AND at = ?7");
        for (const Op& op : ops) {
          const Acknowledgement& a = op.ack;
          SqliteStatement& s = op.add ? put : del;
          s.bind(1, static_cast<std::int64_t>(a.scope))
              .bind(2, a.key.group)
              // Not std::string_view(): a null pointer would bind NULL.
              .bind(3, a.scope == AckScope::Item ? std::string_view(itemKindName(a.key.kind))
                                                 : std::string_view(""))  // "", not NULL
              .bind(4, a.key.title)
              .bind(5, a.key.target)
              .bind(6, a.key.port);
          if (op.add) {
            s.bind(7, a.reason).bind(8, a.by).bind(9, a.atMs).bind(10, a.untilMs).bind(11, a.note);
          } else {
            s.bind(7, a.atMs);
          }
          s.run();
        }
        SqliteStatement expire = m_db.prepare("DELETE FROM acks WHERE until > 0 AND until <= ?1");
        expire.bind(1, now).run();
        m_db.exec("COMMIT");
      } catch (const SqliteError&) {
        try {
          m_db.exec("ROLLBACK");
        } catch (const SqliteError&) {
        }
        throw;
      }
      m_forceRead = true;
      m_sh->setProblem({});
      return true;
    } catch (const SqliteError& e) {
      if (isBusy(e)) {
        m_retrySoon = true;  // tried again at the next poll
        return false;
      }
      closeAfter(e);
      m_readProblem = false;
      return false;
    }
  }

  // Reads the table when the file changed since the last read. False when
  // the table as last read still holds (or a busy file could not be read).
  bool readTable() {
    if (!open(false)) {
      // No file (or none that can be opened): nothing is acknowledged.
      m_table.clear();
      if (fileExists(m_sh->path)) m_readProblem = true;
      else readWentWell();
      return true;
    }
    try {
      m_version.step();
      const std::int64_t version = m_version.integer(0);
      m_version.reset();
      readWentWell();
      if (version == m_lastVersion && !m_forceRead) return false;
      m_lastVersion = version;
      m_forceRead = false;
      std::vector<Acknowledgement> rows;
      try {
        if (!m_read.valid())
          m_read = m_db.prepare(
              "SELECT scope, grp, kind, title, target, port, reason, who, at, until, note "
              "FROM acks ORDER BY at, grp, title, port");
      } catch (const SqliteError& e) {
        // An older file without the table: nothing acknowledged yet.
        if (std::strstr(e.what(), "no such table") == nullptr) throw;
        m_table.clear();
        return true;
      }
      while (m_read.step()) {
        Acknowledgement a;
        const std::int64_t scope = m_read.integer(0);
        if (scope < 0 || scope > static_cast<std::int64_t>(AckScope::Everything)) continue;
        a.scope = static_cast<AckScope>(scope);
        a.key.group = m_read.text(1);
        if (a.scope == AckScope::Item) {
          const auto kind = kindFromName(m_read.text(2));
          if (!kind) continue;
          a.key.kind = *kind;
        }
        a.key.title = m_read.text(3);
        a.key.target = m_read.text(4);
        a.key.port = m_read.text(5);
        a.reason = m_read.text(6);
        a.by = m_read.text(7);
        a.atMs = m_read.integer(8);
        a.untilMs = m_read.integer(9);
        a.note = m_read.text(10);
        // A silence without an end is refused on the way in; one in the file is ignored.
        if (a.isSilence() && a.untilMs <= 0) continue;
        rows.push_back(std::move(a));
      }
      m_read.reset();
      m_table = std::move(rows);
      return true;
    } catch (const SqliteError& e) {
      if (m_read.valid()) m_read.reset();
      if (isBusy(e)) {
        m_retrySoon = true;
        return false;
      }
      // Unreadable: no acknowledgement holds, so the board shows what is down.
      closeAfter(e);
      m_readProblem = true;
      m_table.clear();
      return true;
    }
  }

  // A problem met while reading ends with the next good read (or when the
  // file is gone); one met while writing, with the next good write.
  void readWentWell() {
    if (!m_readProblem) return;
    m_readProblem = false;
    m_sh->setProblem({});
  }

  std::shared_ptr<AckStore::Shared> m_sh;
  SqliteConnection m_db;
  bool m_readProblem = false;
  SqliteStatement m_version, m_read;
  std::int64_t m_lastVersion = -1;
  bool m_readOnly = false;
  bool m_walSet = false;
  bool m_forceRead = true;
  std::uint64_t m_tried = 0;
  std::vector<Acknowledgement> m_table;
  int m_inotify = -1, m_watch = -1;
  bool m_retrySoon = false;  // the file was busy: look again within a poll
  // The last change of the folder, and the first of kSettleLooks still due
  // after it (kSettleCount: none).
  std::chrono::steady_clock::time_point m_changedAt;
  int m_settle = kSettleCount;
};

}  // namespace

AckStore::AckStore(std::string path, AckStoreOptions options) : m_path(std::move(path)) {
  m_shared = std::make_shared<Shared>();
  m_shared->path = m_path;
  m_shared->options = options;
  m_worker = std::thread([shared = m_shared] { AckWorker(shared).run(); });
}

AckStore::~AckStore() { stop(); }

AcknowledgementSet AckStore::current() const {
  std::lock_guard<std::mutex> l(m_shared->lock);
  return m_shared->current;
}

void AckStore::setChangedHandler(ChangedHandler handler) {
  std::lock_guard<std::mutex> g(m_shared->handlerLock);
  m_shared->handler = std::move(handler);
}

void AckStore::add(Acknowledgement ack) {
  // A silence has an end; an item acknowledgement may last until up.
  if (ack.isSilence() && ack.untilMs <= 0) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    if (m_shared->stop) return;
    m_shared->pending.push_back({true, std::move(ack)});
    ++m_shared->queued;
    changed = m_shared->recompose();
  }
  m_shared->kick();
  if (changed) m_shared->notifyChanged();
}

void AckStore::end(const Acknowledgement& ack) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    if (m_shared->stop) return;
    m_shared->pending.push_back({false, ack});
    ++m_shared->queued;
    changed = m_shared->recompose();
  }
  m_shared->kick();
  if (changed) m_shared->notifyChanged();
}

bool AckStore::waitForRead(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(m_shared->lock);
  return m_shared->done.wait_for(l, timeout,
                                 [&] { return m_shared->readOnce || m_shared->finished; }) &&
         m_shared->readOnce;
}

bool AckStore::flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(m_shared->lock);
  const std::uint64_t want = m_shared->queued;
  m_shared->kick();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (m_shared->written < want) {
    if (m_shared->finished) return false;
    if (m_shared->done.wait_until(l, deadline) == std::cv_status::timeout &&
        m_shared->written < want)
      return false;
  }
  return true;
}

std::string AckStore::problem() const {
  std::lock_guard<std::mutex> l(m_shared->lock);
  return m_shared->problem;
}

void AckStore::stop() {
  if (m_stopped) return;
  m_stopped = true;
  setChangedHandler({});
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    m_shared->stop = true;
  }
  m_shared->kick();
  std::unique_lock<std::mutex> l(m_shared->lock);
  const bool ended = m_shared->done.wait_for(l, m_shared->options.stopWait,
                                             [&] { return m_shared->finished; });
  if (!ended && m_shared->interruptible != nullptr) sqlite3_interrupt(m_shared->interruptible);
  l.unlock();
  // A worker stuck in the disk is left to end with the process; it holds
  // what it uses.
  if (ended) m_worker.join();
  else m_worker.detach();
}
