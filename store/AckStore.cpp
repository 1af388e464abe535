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
#include <thread>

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
  std::uint64_t seq = 0;  // 1 for the first op handed over
  std::chrono::steady_clock::time_point queuedAt{};
};

// The entries of the file with the changes not written yet on top (adds only
// when withAdds), without the expired ones.
template <typename Ops>
std::vector<Acknowledgement> compose(const std::vector<Acknowledgement>& table, const Ops& pending,
                                     std::int64_t now, bool withAdds) {
  std::vector<Acknowledgement> out = table;
  for (const Op& op : pending) {
    if (op.add) {
      if (!withAdds) continue;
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
  std::uint64_t written = 0;     // of those, the ones settled: in the file, moot or given up
  std::vector<std::uint64_t> rejected;  // adds given up that no flush() has reported yet
  bool locked = false;           // the last look found the file locked
  std::vector<Acknowledgement> table;  // as the file was read last
  AcknowledgementSet current = std::make_shared<const std::vector<Acknowledgement>>();
  bool readOnce = false;
  bool stop = false;
  bool finished = false;
  std::string problem;
  sqlite3* interruptible = nullptr;

  std::mutex handlerLock;  // held while the handler runs
  ChangedHandler handler;
  std::mutex addedLock;  // held while the added handler runs
  AddedHandler added;

  // Makes current() again from the table and the ends that wait; true when it
  // changed. Under lock.
  bool recompose() {
    auto next = compose(table, pending, nowMs(), false);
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

  void notifyAdded(const std::vector<std::pair<std::uint64_t, std::string>>& outcomes) {
    if (outcomes.empty()) return;
    std::lock_guard<std::mutex> g(addedLock);
    if (!added) return;
    for (const auto& [ticket, why] : outcomes) added(ticket, why);
  }

  std::string problemText() const {
    std::lock_guard<std::mutex> g(lock);
    return problem;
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
        if (m_roundDone && !m_sh->stop && m_sh->queued <= m_tried) {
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
      m_retrySoon = false;
      watchFolder();
      noticeReplaced();
      Write write = writeOps(ops);
      if (stopping && write == Write::Busy) {
        // The stop waits a while: a lock that goes meanwhile still lets
        // these in.
        const auto deadline =
            std::chrono::steady_clock::now() + m_sh->options.stopWait * 3 / 4;
        while (write == Write::Busy && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(
              std::min<std::chrono::milliseconds>(m_sh->options.pollInterval, std::chrono::milliseconds(100)));
          write = writeOps(ops);
        }
      }
      const bool wrote = write == Write::Done;
      if (!wrote) m_retrySoon = true;  // ends kept in memory and tried again within a poll
      Read read = readTable();
      if (wrote && read == Read::Busy && !ops.empty()) {
        // Written, but the file could not be read back (busy): the table as
        // read last, with what was just written, so that nothing flickers.
        m_table = compose(m_table, ops, nowMs(), true);
        read = Read::Changed;
      }
      bool changed = false;
      std::vector<std::pair<std::uint64_t, std::string>> outcomes;
      const std::string why = wrote                    ? std::string()
                              : write == Write::Failed ? failureText()
                                                       : lockedText();
      {
        std::lock_guard<std::mutex> l(m_sh->lock);
        auto& pending = m_sh->pending;
        if (wrote) {
          for (std::size_t k = 0; k < ops.size(); ++k)
            if (pending[k].add) outcomes.emplace_back(pending[k].seq, std::string());
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ops.size()));
        } else {
          // An add is given up when the file cannot take it, when it was
          // locked too long, or at a stop: the caller is told, and nothing
          // shows as acknowledged that is not in the file.
          const auto now = std::chrono::steady_clock::now();
          std::vector<std::uint64_t> givenUp;
          for (const Op& op : ops)
            if (op.add && (write == Write::Failed || stopping ||
                           now - op.queuedAt >= m_sh->options.addWait))
              givenUp.push_back(op.seq);
          std::erase_if(pending, [&](const Op& op) {
            return std::find(givenUp.begin(), givenUp.end(), op.seq) != givenUp.end();
          });
          for (std::uint64_t seq : givenUp) {
            outcomes.emplace_back(seq, why);
            m_sh->rejected.push_back(seq);
          }
        }
        m_sh->written = pending.empty() ? m_sh->queued : pending.front().seq - 1;
        m_sh->locked = write == Write::Busy || read == Read::Busy;
        if (read == Read::Changed) m_sh->table = m_table;
        changed = m_sh->recompose();
        // A file locked at the first look has not been read yet.
        if (read != Read::Busy) m_sh->readOnce = true;
        m_roundDone = true;
        if (stopping) {
          m_sh->interruptible = nullptr;
        }
      }
      m_sh->done.notify_all();
      if (changed) m_sh->notifyChanged();
      m_sh->notifyAdded(outcomes);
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
  enum class Write { Done, Busy, Failed };
  enum class Read { Changed, Unchanged, Busy };

  std::string failureText() const {
    std::string why = m_sh->problemText();
    return why.empty() ? "The acknowledgements could not be written to " + m_sh->path + "."
                       : why;
  }
  std::string lockedText() const {
    return "The acknowledgements cannot be kept: " + m_sh->path +
           " is locked by another program.";
  }

  // The file at the path is no longer the one open (removed, moved aside,
  // made again by another program): the connection goes, and the next look
  // opens what is there now.
  void noticeReplaced() {
    if (!m_db.isOpen()) return;
    struct stat st {};
    if (::stat(m_sh->path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) return;
    closeConnection();
    m_forceRead = true;
  }

  void closeConnection() {
    {
      std::lock_guard<std::mutex> l(m_sh->lock);
      m_sh->interruptible = nullptr;
    }
    m_read = SqliteStatement();
    m_version = SqliteStatement();
    m_db.close();
  }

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
      m_forceRead = true;
      // Which file this is, to notice when another takes its place.
      struct stat st {};
      m_dev = 0;
      m_ino = 0;
      if (::stat(path.c_str(), &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
      }
      return true;
    } catch (const SqliteError& e) {
      closeAfter(e);
      return false;
    }
  }

  void closeAfter(const SqliteError& e) {
    m_sh->setProblem("The acknowledgements in " + m_sh->path + " cannot be used (" + e.what() +
                     ").");
    closeConnection();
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

  Write writeOps(const std::vector<Op>& ops) {
    const std::int64_t now = nowMs();
    const bool anyExpired = std::any_of(m_table.begin(), m_table.end(),
                                        [&](const Acknowledgement& a) { return a.expired(now); });
    if (ops.empty() && !anyExpired) return Write::Done;
    const bool anyAdd = std::any_of(ops.begin(), ops.end(), [](const Op& o) { return o.add; });
    if (!open(anyAdd)) {
      if (anyAdd) m_readProblem = false;  // what was said stands until a write succeeds
      // Nothing to end in no file.
      return ops.empty() || !anyAdd ? Write::Done : Write::Failed;
    }
    if (m_readOnly) {
      if (!ops.empty()) {
        m_sh->setProblem("The acknowledgements cannot be kept: " + m_sh->path +
                         " is read-only.");
        m_readProblem = false;
      }
      return ops.empty() ? Write::Done : Write::Failed;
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
      return Write::Done;
    } catch (const SqliteError& e) {
      if (isBusy(e)) {
        m_retrySoon = true;  // tried again at the next poll
        return Write::Busy;
      }
      closeAfter(e);
      m_readProblem = false;
      return Write::Failed;
    }
  }

  // Reads the table when the file changed since the last read: Unchanged
  // when the table as last read still holds, Busy when the file is locked.
  Read readTable() {
    if (!open(false)) {
      // No file (or none that can be opened): nothing is acknowledged.
      m_table.clear();
      if (fileExists(m_sh->path)) m_readProblem = true;
      else readWentWell();
      return Read::Changed;
    }
    try {
      m_version.step();
      const std::int64_t version = m_version.integer(0);
      m_version.reset();
      readWentWell();
      if (version == m_lastVersion && !m_forceRead) return Read::Unchanged;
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
        return Read::Changed;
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
      return Read::Changed;
    } catch (const SqliteError& e) {
      if (m_read.valid()) m_read.reset();
      if (isBusy(e)) {
        m_retrySoon = true;
        return Read::Busy;
      }
      // Unreadable: no acknowledgement holds, so the board shows what is down.
      closeAfter(e);
      m_readProblem = true;
      m_table.clear();
      return Read::Changed;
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
  dev_t m_dev = 0;  // the file open, as it was when opened
  ino_t m_ino = 0;
  bool m_roundDone = false;  // a first round has run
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

void AckStore::setAddedHandler(AddedHandler handler) {
  std::lock_guard<std::mutex> g(m_shared->addedLock);
  m_shared->added = std::move(handler);
}

std::uint64_t AckStore::add(Acknowledgement ack) {
  // A silence has an end; an item acknowledgement may last until up.
  if (ack.isSilence() && ack.untilMs <= 0) return 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    if (m_shared->stop) return 0;
    ticket = ++m_shared->queued;
    m_shared->pending.push_back({true, std::move(ack), ticket, std::chrono::steady_clock::now()});
  }
  // It shows once it is written.
  m_shared->kick();
  return ticket;
}

void AckStore::end(const Acknowledgement& ack) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(m_shared->lock);
    if (m_shared->stop) return;
    const std::uint64_t seq = ++m_shared->queued;
    m_shared->pending.push_back({false, ack, seq, std::chrono::steady_clock::now()});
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
  // Settled, but an add given up is not in the file.
  const auto given = std::erase_if(m_shared->rejected, [&](std::uint64_t seq) { return seq <= want; });
  return given == 0;
}

std::string AckStore::problem() const { return m_shared->problemText(); }

bool AckStore::locked() const {
  std::lock_guard<std::mutex> l(m_shared->lock);
  return m_shared->locked;
}

void AckStore::stop() {
  if (m_stopped) return;
  m_stopped = true;
  setChangedHandler({});
  setAddedHandler({});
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
