#include "store/HistoryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "store/HistorySchema.h"
#include "store/SqliteDb.h"
#include "model/TextFields.h"
#include "platform/PlatformPaths.h"

using namespace history_schema;
using State = HistoryStatus::State;

namespace {
// A sample's response time in microseconds, or kNoTime for none.
constexpr std::uint32_t kNoTime = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxReasonBytes = 500;
constexpr int kMaxDays = 36500;
// The writer looks at the queue at once when changes wait or this many passes
// of samples do, when a pruning step is due, and at least this often.
constexpr auto kIdleTick = std::chrono::seconds(60);
constexpr std::size_t kWakeAfterPasses = 10;
constexpr auto kBusyRetryPause = std::chrono::milliseconds(200);
// Pruning: a step looks at this many keys; after a round of steps that found
// nothing, it rests (rows outlive the retention by that much at most, and a
// board at rest is not woken for a round every minute).
constexpr int kKeysPerPruneStep = 32;
constexpr auto kPruneRoundPause = std::chrono::minutes(10);
// Programs that may record one history file at once.
constexpr std::int64_t kMaxSessions = 256;

const char kStoppedReason[] = "Vexilor stopped.";
const char kNotRunningReason[] = "Vexilor stopped without a word.";
const char kUnwatchedReason[] = "No longer watched.";

struct NewKey {
  std::uint32_t slot;
  HistoryKey key;
};

struct QueuedChange {
  std::uint32_t slot;
  HistoryTime at;
  ItemState state;
  std::string reason;
  bool unwatched;  // the key left the board: its slot ends here
};

struct SamplePass {
  HistoryTime at = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> samples;  // slot, microseconds or kNoTime
};

// A UTF-8 text cut to at most max bytes, not inside a character.
std::string capText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A response time in milliseconds as whole microseconds; kNoTime for none,
// or for one that is no time at all.
std::uint32_t toMicroseconds(const std::optional<double>& ms) {
  if (!ms || !(*ms >= 0)) return kNoTime;
  const double us = std::round(*ms * kMicrosecondsPerMs);
  return us >= static_cast<double>(kNoTime - 1) ? kNoTime - 1 : static_cast<std::uint32_t>(us);
}

// Local time as YYYYmmdd-HHMMSS, for names of files moved aside.
std::string fileStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Response times summed up over one minute of one key.
struct Bucket {
  std::int64_t minute = 0;
  std::int64_t count = 0;
  std::int64_t missing = 0;
  std::int64_t total = 0;
  std::uint32_t low = kNoTime;
  std::uint32_t high = 0;

  void add(std::uint32_t us) {
    ++count;
    if (us == kNoTime) {
      ++missing;
      return;
    }
    total += us;
    low = std::min(low, us);
    high = std::max(high, us);
  }
};
}  // namespace

struct HistoryStore::Shared {
  Shared(std::string p, int d, const HistoryStoreOptions& o)
      : path(std::move(p)), options(o), days(d) {}

  const std::string path;
  const HistoryStoreOptions options;
  std::atomic<int> days;
  std::atomic<bool> retentionChanged{false};  // prune at once, not after a rest
  // False once the writer is gone or going: record() returns at once.
  std::atomic<bool> accepting{true};
  // Raised by the writer when record() must hand over every key afresh (it
  // took over from another program, and dropped what came before).
  std::atomic<std::uint64_t> resync{0};

  std::mutex lock;               // guards everything below
  std::condition_variable wake;  // to the writer
  std::condition_variable done;  // from the writer: flushes done, finished
  std::vector<NewKey> newKeys;
  std::deque<QueuedChange> changes;
  std::deque<SamplePass> passes;
  // The time of the last pass handed over, as the clock read it.
  HistoryTime lastPass = std::numeric_limits<HistoryTime>::min();
  bool samplesDropped = false, changesDropped = false;
  std::uint64_t flushRequested = 0, flushDone = 0;
  bool stopRequested = false;
  bool finished = false;
  HistoryStatus status{State::Starting, {}};
  sqlite3* interruptible = nullptr;  // the writer's connection while open

  // Sets the status; the message goes to stderr too when asked.
  void setStatus(State state, std::string message, bool print) {
    if (print && !message.empty() && options.printMessages)
      std::fprintf(stderr, "vexilor: %s\n", message.c_str());
    std::lock_guard<std::mutex> g(lock);
    status = {state, std::move(message)};
  }
};

namespace {

// The writer thread's side: the lock, the connection, the keys' row ids and
// last recorded states, the minutes of samples under way. Lives on the
// writer thread's stack; meets the store only through Shared.
class HistoryWriter {
 public:
  explicit HistoryWriter(HistoryStore::Shared& shared) : m_sh(shared) {}
  ~HistoryWriter() { closeDatabase(); }

  void run() {
    if (startRecording()) {
      while (recordBatch()) {
      }
    }
    finish();
  }

 private:
  using Steady = std::chrono::steady_clock;
  enum class Lock { Held, Taken, Failed };

  struct Slot {
    HistoryKey key;         // until its row id is known
    std::int64_t dbId = 0;  // 0: not resolved yet
  };
  struct Last {
    ItemState state;
    HistoryTime at;
    std::int64_t seq;  // the order of the key's changes, whatever the clock did
  };
  struct Work {
    std::vector<NewKey> newKeys;
    std::deque<QueuedChange> changes;
    std::deque<SamplePass> passes;
    std::uint64_t flushWanted = 0;
    bool stop = false;
    bool samplesDropped = false, changesDropped = false;
  };

  // ---- the lock and standing by ----

  Lock takeLock() {
    if (m_lockFd < 0) {
      const std::string folder = folderOf(m_sh.path);
      if (!folder.empty() && !makeFolders(folder)) {
        fail("The history folder " + folder + " cannot be made (" + std::strerror(errno) +
             "); history is off.");
        return Lock::Failed;
      }
      m_lockFd = ::open(lockPath(m_sh.path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (m_lockFd < 0) {
        fail("The history folder " + folder + " cannot be written (" + std::strerror(errno) +
             "); history is off.");
        return Lock::Failed;
      }
    }
    // Each recording program holds one byte of the lock file: its session
    // number. A lock on the whole file (a program of an earlier layout, the
    // only writer then) leaves none free.
    for (std::int64_t session = 1; session <= kMaxSessions; ++session) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = static_cast<off_t>(session);
      fl.l_len = 1;
      if (::fcntl(m_lockFd, F_OFD_SETLK, &fl) == 0) {
        m_session = session;
        return Lock::Held;
      }
      if (errno != EAGAIN && errno != EACCES) {
        fail("The history lock " + lockPath(m_sh.path) + " cannot be taken (" +
             std::strerror(errno) + "); history is off.");
        return Lock::Failed;
      }
    }
    return Lock::Taken;
  }

  // Whether the program of another session still runs (holds its byte).
  bool sessionAlive(std::int64_t session) const {
    if (session == m_session || session < 1 || m_lockFd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(session);
    fl.l_len = 1;
    return ::fcntl(m_lockFd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }

  // Whether a program of another live session watches the key.
  bool othersWatch(std::int64_t id) {
    bool watched = false;
    m_watchers.bind(1, id).bind(2, m_session);
    while (!watched && m_watchers.step()) watched = sessionAlive(m_watchers.integer(0));
    m_watchers.reset();
    return watched;
  }

  std::string sessionMeta() const {
    return std::string(kRecordedUntil) + ":" + std::to_string(m_session);
  }

  // Takes the lock and opens the database; while another program holds the
  // lock, drops what comes in and tries again now and then. False: stopped
  // or failed.
  bool startRecording() {
    bool stoodBy = false;
    for (;;) {
      const Lock lock = takeLock();
      if (lock == Lock::Failed) return false;
      if (lock == Lock::Held) {
        // What record() handed over while another program wrote is gone:
        // have it hand over every key again, as new.
        if (stoodBy) m_sh.resync.fetch_add(1);
        return openDatabase();
      }
      if (!stoodBy) {
        m_sh.setStatus(State::Standby,
                       "Another Vexilor program holds the history in " + m_sh.path +
                           " for itself; this one only reads it.",
                       false);
        stoodBy = true;
      }
      std::unique_lock<std::mutex> l(m_sh.lock);
      m_sh.wake.wait_for(l, m_sh.options.takeOverRetry, [&] {
        return m_sh.stopRequested || m_sh.flushRequested > m_sh.flushDone;
      });
      m_sh.newKeys.clear();
      m_sh.changes.clear();
      m_sh.passes.clear();
      m_sh.flushDone = m_sh.flushRequested;
      m_sh.done.notify_all();
      if (m_sh.stopRequested) return false;
    }
  }

  // ---- opening ----

  bool openDatabase() {
    std::string note;
    for (bool movedAside = false;;) {
      try {
        if (const std::string refusal = openOnce(); !refusal.empty()) {
          fail(refusal);
          return false;
        }
        m_lockedSince.reset();
        if (!note.empty()) m_notes.push_back(note);
        m_sh.setStatus(State::Recording, joinedNotes(), true);
        return true;
      } catch (const SqliteError& e) {
        if (isUnusable(e) && !movedAside) {
          // Moved while still open: closing would delete its log.
          std::string movedTo, why;
          const bool moved = moveAside(movedTo, why);
          closeDatabase();
          if (!moved) {
            fail("The history file " + m_sh.path + " cannot be used (" + e.what() +
                 ") nor moved aside (" + why + "); history is off.");
            return false;
          }
          note = "The history file " + m_sh.path + " could not be used (" + e.what() +
                 "); it was moved to " + movedTo + " and a new history begun.";
          movedAside = true;
          continue;
        }
        closeDatabase();
        if (isBusy(e) && !lockedTooLong()) {
          if (!pause(kBusyRetryPause)) return false;
          continue;
        }
        fail(describeFailure(e));
        return false;
      }
    }
  }

  // Opens, sets up and checks the database. Throws SqliteError; returns a
  // sentence when the file is fine but not for this program.
  std::string openOnce() {
    m_db.open(m_sh.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
              static_cast<int>(m_sh.options.busyTimeout.count()));
    {
      std::lock_guard<std::mutex> g(m_sh.lock);
      m_sh.interruptible = m_db.handle();
    }
    if (sqlite3_db_readonly(m_db.handle(), "main") == 1)
      throw SqliteError(SQLITE_READONLY, "the file is read-only");
    // The layout first: a file made by a newer Vexilor, or another program's
    // database, is left exactly as it is.
    std::int64_t version = 0;
    if (const std::string refusal = layoutRefusal(m_db, version); !refusal.empty())
      return "The history file " + m_sh.path + " " + refusal + "; history is off.";
    m_layoutUnknown = version == 0;
    {
      SqliteStatement mode = m_db.prepare("PRAGMA journal_mode=WAL");
      mode.step();
      if (mode.text(0) != "wal")
        throw SqliteError(SQLITE_CANTOPEN, "its journal cannot be a write-ahead log");
    }
    m_db.exec("PRAGMA synchronous=NORMAL");
    if (version < kVersion) {
      m_db.exec("BEGIN IMMEDIATE");
      try {
        // Read again under the lock: another program may have moved it on.
        if (const std::string refusal = layoutRefusal(m_db, version); !refusal.empty()) {
          rollback();
          return "The history file " + m_sh.path + " " + refusal + "; history is off.";
        }
        upgradeLayout(m_db, version);
        m_db.exec("COMMIT");
      } catch (const SqliteError&) {
        rollback();
        throw;
      }
    }
    rememberFile();
    prepareStatements();
    startSession();
    return {};
  }

  HistoryStore::Clock::time_point wallNow() const {
    return m_sh.options.wallClock ? m_sh.options.wallClock() : HistoryStore::Clock::now();
  }

  // The newest time that pruning believes: the wall clock, unless it ran
  // ahead of the monotonic clock since the file was opened (a trip into the
  // future would otherwise prune everything older than the trip's date).
  // A clock that went back is believed: it prunes less.
  HistoryStore::Clock::time_point plausibleNow() {
    const auto wall = wallNow();
    const auto steady = Steady::now();
    if (m_anchor) {
      const auto carried =
          m_anchor->first +
          std::chrono::duration_cast<HistoryStore::Clock::duration>(steady - m_anchor->second);
      if (wall > carried) return carried;
    }
    m_anchor = {wall, steady};
    return wall;
  }

  static std::pair<dev_t, ino_t> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino};
  }

  // Notes the file's identity, to notice later that it went or was replaced.
  void rememberFile() {
    m_file = identity(m_sh.path);
    m_wal = identity(m_sh.path + "-wal");
    m_shm = identity(m_sh.path + "-shm");
    if (!m_anchor) plausibleNow();
  }

  // Whether the file at the path is no longer the one open (removed, or
  // another put in its place).
  bool fileReplaced() const {
    struct stat st {};
    if (::stat(m_sh.path.c_str(), &st) != 0) return errno == ENOENT;
    return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino} != m_file;
  }

  // The file went or was replaced while this program wrote it: says so once,
  // and goes on in the file now at the path (a new one when there is none).
  // What was pending is dropped: record() hands every key over afresh.
  bool reopenReplaced() {
    const bool gone = !exists(m_sh.path);
    // The old file's log and index stay behind by their names: SQLite would
    // take them for the new file's and replay the old pages into it.
    for (const auto& [suffix, id] : {std::pair{"-wal", m_wal}, std::pair{"-shm", m_shm}}) {
      const std::string name = m_sh.path + suffix;
      if (id != std::pair<dev_t, ino_t>{} && identity(name) == id) ::unlink(name.c_str());
    }
    closeDatabase();
    // The lock file went with it: take a session in the one now there, so
    // that other programs see this one.
    struct stat lockNow {};
    struct stat lockHeld {};
    if (m_lockFd >= 0 && ::fstat(m_lockFd, &lockHeld) == 0 &&
        (::stat(lockPath(m_sh.path).c_str(), &lockNow) != 0 || lockNow.st_ino != lockHeld.st_ino ||
         lockNow.st_dev != lockHeld.st_dev)) {
      ::close(m_lockFd);
      m_lockFd = -1;
      m_session = 0;
      if (takeLock() != Lock::Held) {
        if (!m_failed)
          fail("The history file " + m_sh.path +
               " was removed while Vexilor recorded, and no new session could be begun; "
               "history is off.");
        return false;
      }
    }
    m_slots.clear();
    m_buckets.clear();
    m_unresolved.clear();
    m_changes.clear();
    m_finished.clear();
    m_pending = false;
    m_sh.resync.fetch_add(1);
    const std::string note = "The history file " + m_sh.path +
                             (gone ? " was removed" : " was replaced") +
                             " while Vexilor recorded; recording goes on in " +
                             (gone ? "a new file." : "the file now there.");
    // Said with the status once the new file is open.
    if (std::find(m_notes.begin(), m_notes.end(), note) == m_notes.end()) m_notes.push_back(note);
    return openDatabase();
  }

  void prepareStatements() {
    m_insertKey = m_db.prepare(
        "INSERT OR IGNORE INTO keys(grp, kind, title, target, port) VALUES(?1, ?2, ?3, ?4, ?5)");
    m_selectKey = m_db.prepare(
        "SELECT id FROM keys WHERE grp = ?1 AND kind = ?2 AND title = ?3 AND target = ?4 AND "
        "port = ?5");
    m_insertChange = m_db.prepare(
        "INSERT INTO changes(key, seq, at, state, reason) VALUES(?1, ?2, ?3, ?4, ?5)");
    m_upsertSamples = m_db.prepare(
        "INSERT INTO samples(key, minute, n, missing, total, low, high) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(key, minute) DO UPDATE SET "
        "n = n + excluded.n, missing = missing + excluded.missing, "
        "total = total + excluded.total, "
        "low = coalesce(min(low, excluded.low), low, excluded.low), "
        "high = coalesce(max(high, excluded.high), high, excluded.high)");
    m_setMeta = m_db.prepare("INSERT OR REPLACE INTO meta(name, value) VALUES(?1, ?2)");
    m_pruneKeys = m_db.prepare("SELECT id FROM keys WHERE id > ?1 ORDER BY id LIMIT ?2");
    m_pruneSamples = m_db.prepare(
        "DELETE FROM samples WHERE key = ?1 AND minute IN (SELECT minute FROM samples WHERE "
        "key = ?1 AND minute < ?2 ORDER BY minute LIMIT ?3)");
    // Keeps the last change before the cut: it is the state at the start of
    // what is kept.
    m_pruneChanges = m_db.prepare(
        "DELETE FROM changes WHERE key = ?1 AND seq IN (SELECT seq FROM changes WHERE key = ?1 "
        "AND seq < (SELECT max(seq) FROM changes WHERE key = ?1 AND at <= ?2) ORDER BY seq "
        "LIMIT ?3)");
    m_lastChange = m_db.prepare(
        "SELECT state, at, seq FROM changes WHERE key = ?1 ORDER BY seq DESC LIMIT 1");
    m_hasSamplesSince =
        m_db.prepare("SELECT 1 FROM samples WHERE key = ?1 AND minute >= ?2 LIMIT 1");
    m_oldestMinute = m_db.prepare(
        "SELECT minute FROM samples WHERE key = ?1 AND span = 1 AND minute < ?2 ORDER BY minute "
        "LIMIT 1");
    m_sumHour = m_db.prepare(
        "SELECT sum(n), sum(missing), sum(total), min(low), max(high) FROM samples WHERE "
        "key = ?1 AND minute >= ?2 AND minute < ?2 + 60");
    m_deleteHour =
        m_db.prepare("DELETE FROM samples WHERE key = ?1 AND minute >= ?2 AND minute < ?2 + 60");
    m_insertHour = m_db.prepare(
        "INSERT INTO samples(key, minute, span, n, missing, total, low, high) "
        "VALUES(?1, ?2, 60, ?3, ?4, ?5, ?6, ?7)");
    m_watch = m_db.prepare("INSERT OR IGNORE INTO watching(session, key) VALUES(?1, ?2)");
    m_unwatch = m_db.prepare("DELETE FROM watching WHERE session = ?1 AND key = ?2");
    m_watchers = m_db.prepare("SELECT session FROM watching WHERE key = ?1 AND session <> ?2");
    m_anyWatcher = m_db.prepare("SELECT 1 FROM watching WHERE key = ?1 LIMIT 1");
    m_deleteKey = m_db.prepare("DELETE FROM keys WHERE id = ?1");
    m_deleteKeyChanges = m_db.prepare("DELETE FROM changes WHERE key = ?1");
    m_deleteKeySamples = m_db.prepare("DELETE FROM samples WHERE key = ?1");
  }

  // Begins this program's session: the rows of sessions whose programs
  // ended (or of an earlier holder of this session's number) go, and a key
  // that nobody watches any more but was not unknown becomes unknown from
  // the end of its record: nobody watched it since.
  void startSession() {
    m_db.exec("BEGIN IMMEDIATE");
    try {
      std::optional<HistoryTime> recordedUntil;
      auto metaValue = [&](const std::string& name) -> std::optional<HistoryTime> {
        SqliteStatement meta = m_db.prepare("SELECT value FROM meta WHERE name = ?1");
        meta.bind(1, name);
        if (meta.step()) return meta.integer(0);
        return std::nullopt;
      };
      recordedUntil = metaValue(kRecordedUntil);
      std::vector<std::int64_t> dead;
      {
        SqliteStatement sessions = m_db.prepare("SELECT DISTINCT session FROM watching");
        while (sessions.step())
          if (!sessionAlive(sessions.integer(0))) dead.push_back(sessions.integer(0));
      }
      // Where each dead session's keys end: its last pass.
      std::unordered_map<std::int64_t, HistoryTime> endOf;
      for (const std::int64_t session : dead) {
        const std::string name = std::string(kRecordedUntil) + ":" + std::to_string(session);
        const std::optional<HistoryTime> until = metaValue(name);
        SqliteStatement keys = m_db.prepare("SELECT key FROM watching WHERE session = ?1");
        keys.bind(1, session);
        while (keys.step()) {
          if (!until) continue;
          auto [it, added] = endOf.emplace(keys.integer(0), *until);
          if (!added) it->second = std::max(it->second, *until);
        }
        SqliteStatement drop = m_db.prepare("DELETE FROM watching WHERE session = ?1");
        drop.bind(1, session).run();
        SqliteStatement dropMeta = m_db.prepare("DELETE FROM meta WHERE name = ?1");
        dropMeta.bind(1, name).run();
      }
      SqliteStatement open = m_db.prepare(
          "SELECT c.key, c.at, c.seq FROM keys k JOIN changes c ON c.key = k.id AND "
          "c.seq = (SELECT max(seq) FROM changes WHERE key = k.id) WHERE c.state <> 2 AND "
          "NOT EXISTS (SELECT 1 FROM watching w WHERE w.key = k.id)");
      std::vector<std::tuple<std::int64_t, HistoryTime, std::int64_t>> ends;
      while (open.step()) {
        const std::int64_t id = open.integer(0);
        const auto e = endOf.find(id);
        // The time as the clock read it then.
        const HistoryTime at =
            e != endOf.end() ? e->second : recordedUntil.value_or(open.integer(1));
        ends.emplace_back(id, at, open.integer(2) + 1);
      }
      for (const auto& [id, at, seq] : ends) {
        m_insertChange.bind(1, id).bind(2, seq).bind(3, at);
        m_insertChange.bind(4, stateCode(ItemState::Unknown)).bind(5, kNotRunningReason).run();
      }
      m_db.exec("COMMIT");
    } catch (const SqliteError&) {
      rollback();
      throw;
    }
  }

  // Moves the database and its -wal and -shm aside under one new name.
  bool moveAside(std::string& movedTo, std::string& why) {
    const std::string base = m_sh.path + ".corrupt-" + fileStamp();
    std::string target = base;
    for (int n = 1; exists(target) || exists(target + "-wal"); ++n)
      target = base + "-" + std::to_string(n);
    if (exists(m_sh.path) && ::rename(m_sh.path.c_str(), target.c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    // A stale log must never be replayed into the new file.
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string from = m_sh.path + suffix;
      if (exists(from) && ::rename(from.c_str(), (target + suffix).c_str()) != 0) {
        why = std::string(std::strerror(errno)) + " (" + from + ")";
        return false;
      }
    }
    movedTo = target;
    return true;
  }

  // ---- recording ----

  // Waits for work, writes it, prunes. False when the writer is done.
  bool recordBatch() {
    Work work;
    bool took = false;
    {
      std::unique_lock<std::mutex> l(m_sh.lock);
      if (m_pending) {
        // The last write found the database locked: try it again soon.
        m_sh.wake.wait_for(l, kBusyRetryPause, [&] { return m_sh.stopRequested; });
      } else {
        // At rest only the samples come in: they wait for a few passes, so
        // that a quiet board does not wake the writer every second.
        const auto idle = std::clamp<Steady::duration>(m_nextPrune - Steady::now(),
                                                       Steady::duration::zero(), kIdleTick);
        m_sh.wake.wait_for(l, idle, [&] {
          return m_sh.stopRequested || m_sh.flushRequested > m_sh.flushDone ||
                 !m_sh.changes.empty() || !m_sh.newKeys.empty() ||
                 m_sh.passes.size() >= kWakeAfterPasses || m_sh.retentionChanged.load();
        });
      }
      work.stop = m_sh.stopRequested;
      // While a write waits to be tried again, the queue waits too (and
      // drops by its limits), except for the last write at a stop.
      if (!m_pending || work.stop) {
        took = true;
        work.newKeys.swap(m_sh.newKeys);
        work.changes.swap(m_sh.changes);
        work.passes.swap(m_sh.passes);
        if (m_sh.lastPass != std::numeric_limits<HistoryTime>::min()) m_lastPass = m_sh.lastPass;
        // A flush asked for by now covers what was just taken.
        work.flushWanted = m_sh.flushRequested;
      }
      work.samplesDropped = std::exchange(m_sh.samplesDropped, false);
      work.changesDropped = std::exchange(m_sh.changesDropped, false);
    }
    sayDropsOnce(work);
    if (took) take(work);

    if (work.stop) {
      writeLast();
      return false;
    }
    const bool flushing = work.flushWanted > m_flushed;
    if (!write(flushing, false)) return !m_failed;
    if (flushing) {
      m_flushed = work.flushWanted;
      std::lock_guard<std::mutex> g(m_sh.lock);
      m_sh.flushDone = std::max(m_sh.flushDone, work.flushWanted);
      m_sh.done.notify_all();
    }
    pruneStep();
    return !m_failed;
  }

  // The notes of this run, for the status: a file moved aside, drops.
  std::string joinedNotes() const {
    std::string out;
    for (const std::string& n : m_notes) out += (out.empty() ? "" : " ") + n;
    return out;
  }

  void sayDropsOnce(const Work& work) {
    auto say = [&](bool& said, const char* what) {
      if (said) return;
      said = true;
      const std::string note =
          "The history file " + m_sh.path + " does not keep up; " + what + " are being dropped.";
      if (m_sh.options.printMessages) std::fprintf(stderr, "vexilor: %s\n", note.c_str());
      m_notes.push_back(note);
      m_sh.setStatus(State::Recording, joinedNotes(), false);
    };
    if (work.samplesDropped) say(m_saidSamplesDropped, "response-time samples");
    if (work.changesDropped) say(m_saidChangesDropped, "changes of state");
  }

  // Makes the handed-over work pending: keys to resolve, changes to write,
  // samples folded into the minutes under way.
  void take(Work& work) {
    for (NewKey& k : work.newKeys) {
      m_slots[k.slot] = Slot{std::move(k.key), 0};
      m_unresolved.push_back(k.slot);
    }
    // Samples before changes: a key that left the board in this batch has
    // its earlier passes' samples here too, and its minute under way is
    // finished by its last change, not begun again after it.
    for (const SamplePass& pass : work.passes) {
      const std::int64_t minute = floorDiv(pass.at, kMinuteMs);
      for (const auto& [slot, ms] : pass.samples) {
        if (!m_slots.count(slot)) continue;
        Bucket& b = m_buckets[slot];
        if (b.count > 0 && b.minute != minute) {
          m_finished.emplace_back(slot, b);
          b = Bucket{};
        }
        b.minute = minute;
        b.add(ms);
      }
    }
    for (QueuedChange& c : work.changes) {
      // A slot from before a take-over is unknown here: skip it.
      if (!m_slots.count(c.slot)) continue;
      if (c.unwatched) {
        // Its minute under way is written with this change.
        if (auto b = m_buckets.find(c.slot); b != m_buckets.end()) {
          if (b->second.count > 0) m_finished.emplace_back(c.slot, b->second);
          m_buckets.erase(b);
        }
      }
      m_changes.push_back(std::move(c));
    }
    m_pending = !m_unresolved.empty() || !m_changes.empty() || !m_finished.empty();
  }

  // Writes what is pending in one transaction: keys, changes (only those
  // that differ from the key's last recorded state), finished minutes of
  // samples (all minutes under way too with allBuckets), and with stopping,
  // every key as unknown. False when it could not; m_failed tells whether
  // for good.
  bool write(bool allBuckets, bool stopping) {
    const bool bucketsUnderWay =
        allBuckets && std::any_of(m_buckets.begin(), m_buckets.end(),
                                  [](const auto& b) { return b.second.count > 0; });
    const bool anyLast = stopping && !m_slots.empty();
    if (!m_pending && !bucketsUnderWay && !anyLast) return true;
    if (!m_db.isOpen()) return false;
    if (fileReplaced()) return reopenReplaced();

    std::unordered_map<std::uint32_t, std::int64_t> resolved;
    std::unordered_map<std::int64_t, Last> written;
    try {
      m_db.exec("BEGIN IMMEDIATE");
      for (const std::uint32_t slot : m_unresolved) {
        const HistoryKey& k = m_slots[slot].key;
        const std::string target = redactUrl(k.target);
        for (SqliteStatement* s : {&m_insertKey, &m_selectKey}) {
          s->bind(1, k.group).bind(2, itemKindName(k.kind)).bind(3, k.title);
          s->bind(4, target).bind(5, k.port);
        }
        m_insertKey.run();
        if (m_selectKey.step()) resolved[slot] = m_selectKey.integer(0);
        m_selectKey.reset();
        if (const auto r = resolved.find(slot); r != resolved.end())
          m_watch.bind(1, m_session).bind(2, r->second).run();
      }
      auto dbIdOf = [&](std::uint32_t slot) -> std::int64_t {
        const auto s = m_slots.find(slot);
        if (s == m_slots.end()) return 0;
        if (s->second.dbId != 0) return s->second.dbId;
        const auto r = resolved.find(slot);
        return r != resolved.end() ? r->second : 0;
      };
      // The key's last change in the file: other programs write it too.
      std::optional<Last> fromFile;
      auto lastOf = [&](std::int64_t id) -> const Last* {
        if (auto w = written.find(id); w != written.end()) return &w->second;
        m_lastChange.bind(1, id);
        fromFile.reset();
        if (m_lastChange.step())
          fromFile = Last{stateFromCode(m_lastChange.integer(0)), m_lastChange.integer(1),
                          m_lastChange.integer(2)};
        m_lastChange.reset();
        return fromFile ? &*fromFile : nullptr;
      };
      auto insertChange = [&](std::int64_t id, HistoryTime at, ItemState state,
                              std::string_view reason) {
        const Last* prev = lastOf(id);
        if (prev != nullptr && prev->state == state) return;
        // The time as the clock read it (it may have gone back); the order
        // is the sequence's.
        const std::int64_t seq = prev != nullptr ? prev->seq + 1 : 1;
        m_insertChange.bind(1, id).bind(2, seq).bind(3, at).bind(4, stateCode(state));
        m_insertChange.bind(5, reason).run();
        written[id] = {state, at, seq};
      };
      for (const QueuedChange& c : m_changes) {
        const std::int64_t id = dbIdOf(c.slot);
        if (id == 0) continue;
        if (c.unwatched) {
          // Left this board; unknown only when no other program watches it.
          m_unwatch.bind(1, m_session).bind(2, id).run();
          if (othersWatch(id)) continue;
        }
        insertChange(id, c.at, c.state, c.reason);
      }
      auto writeBucket = [&](std::uint32_t slot, const Bucket& b) {
        const std::int64_t id = dbIdOf(slot);
        if (id == 0 || b.count == 0) return;
        m_upsertSamples.bind(1, id).bind(2, b.minute).bind(3, b.count).bind(4, b.missing);
        m_upsertSamples.bind(5, b.total);
        if (b.count > b.missing)
          m_upsertSamples.bind(6, std::int64_t{b.low}).bind(7, std::int64_t{b.high});
        else
          m_upsertSamples.bindNull(6).bindNull(7);
        m_upsertSamples.run();
      };
      for (const auto& [slot, b] : m_finished) writeBucket(slot, b);
      if (allBuckets)
        for (const auto& [slot, b] : m_buckets) writeBucket(slot, b);
      if (stopping) {
        // Nobody watches from here on.
        const HistoryTime at = m_lastPass != std::numeric_limits<HistoryTime>::min()
                                   ? m_lastPass
                                   : toHistoryTime(wallNow());
        // This program's keys, unless another program still watches them.
        for (const auto& [slot, sl] : m_slots) {
          const std::int64_t id = dbIdOf(slot);
          if (id == 0) continue;
          m_unwatch.bind(1, m_session).bind(2, id).run();
          if (!othersWatch(id)) insertChange(id, at, ItemState::Unknown, kStoppedReason);
        }
      }
      if (m_lastPass != std::numeric_limits<HistoryTime>::min()) {
        m_setMeta.bind(1, kRecordedUntil).bind(2, m_lastPass).run();
        if (!stopping) m_setMeta.bind(1, sessionMeta()).bind(2, m_lastPass).run();
      }
      if (stopping) {
        SqliteStatement dropMeta = m_db.prepare("DELETE FROM meta WHERE name = ?1");
        dropMeta.bind(1, sessionMeta()).run();
      }
      m_db.exec("COMMIT");
    } catch (const SqliteError& e) {
      rollback();
      handleFailure(e);
      return false;
    }

    for (const auto& [slot, id] : resolved) {
      m_slots[slot].dbId = id;
      m_slots[slot].key = HistoryKey{};
    }
    for (const QueuedChange& c : m_changes)
      if (c.unwatched) m_slots.erase(c.slot);
    m_unresolved.clear();
    m_changes.clear();
    m_finished.clear();
    if (allBuckets)
      for (auto& [slot, b] : m_buckets) b = Bucket{b.minute};
    m_pending = false;
    m_lockedSince.reset();
    return true;
  }

  // The last write, at a stop: what is queued, every minute under way, and
  // every key unknown from the last pass on. Tries again while the database
  // is locked, within the stop's wait.
  void writeLast() {
    const auto deadline = Steady::now() + m_sh.options.stopWait * 3 / 4;
    for (;;) {
      if (write(true, true) || m_failed || !m_db.isOpen()) return;
      if (Steady::now() >= deadline) {
        m_notes.push_back("The last changes could not be written: the history file " + m_sh.path +
                          " is locked by another program.");
        m_sh.setStatus(State::Recording, joinedNotes(), false);
        if (m_sh.options.printMessages)
          std::fprintf(stderr, "vexilor: %s\n", m_notes.back().c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // One bounded step of pruning: rows older than the retention, key by key,
  // each key keeping its last change before the cut (its state there). A key
  // that left the board before the cut goes as a whole. Minutes of samples
  // older than two days are summed up into their hours.
  void pruneStep() {
    const auto now = Steady::now();
    if (m_sh.retentionChanged.exchange(false)) m_nextPrune = now;
    if (now < m_nextPrune || !m_db.isOpen()) return;
    const int days = std::clamp(m_sh.days.load(), 1, kMaxDays);
    const HistoryTime plausible = toHistoryTime(plausibleNow());
    const HistoryTime cut = plausible - days * kDayMs;
    const std::int64_t cutMinute = floorDiv(cut, kMinuteMs);
    // Whole hours only.
    const std::int64_t rollMinute =
        floorDiv(floorDiv(plausible - kMinuteSamplesKeptMs, kMinuteMs), 60) * 60;
    std::int64_t budget = m_sh.options.pruneRowsPerStep;
    std::int64_t deleted = 0;
    std::unordered_set<std::int64_t> watched;
    for (const auto& [slot, s] : m_slots) watched.insert(s.dbId);
    bool roundDone = false;
    std::int64_t cursor = m_pruneCursor;
    std::vector<std::int64_t> erased;
    try {
      m_db.exec("BEGIN IMMEDIATE");
      std::vector<std::int64_t> ids;
      m_pruneKeys.bind(1, cursor).bind(2, kKeysPerPruneStep);
      while (m_pruneKeys.step()) ids.push_back(m_pruneKeys.integer(0));
      m_pruneKeys.reset();
      roundDone = ids.size() < static_cast<std::size_t>(kKeysPerPruneStep);
      for (const std::int64_t id : ids) {
        for (SqliteStatement* s : {&m_pruneSamples, &m_pruneChanges}) {
          s->bind(1, id).bind(2, s == &m_pruneSamples ? cutMinute : cut).bind(3, budget).run();
          const std::int64_t n = m_db.changes();
          deleted += n;
          budget -= n;
        }
        if (budget <= 0) {
          roundDone = false;  // this key may have more: start there next time
          break;
        }
        if (!watched.count(id) && keyIsOver(id, cut, cutMinute)) {
          for (SqliteStatement* s : {&m_deleteKeyChanges, &m_deleteKeySamples, &m_deleteKey})
            s->bind(1, id).run();
          erased.push_back(id);
          ++deleted;
          cursor = id;
          continue;
        }
        const std::int64_t rolled = rollUpHours(id, rollMinute, budget);
        deleted += rolled;
        budget -= rolled;
        if (budget <= 0) {
          roundDone = false;
          break;
        }
        cursor = id;
      }
      m_db.exec("COMMIT");
    } catch (const SqliteError& e) {
      rollback();
      if (isBusy(e)) {
        m_nextPrune = now + m_sh.options.pruneStepPause;
        return;
      }
      handleFailure(e);
      return;
    }
    m_pruneCursor = roundDone ? 0 : cursor;
    m_prunedThisRound += deleted;
    if (roundDone) {
      m_nextPrune = now + (m_prunedThisRound > 0 ? m_sh.options.pruneStepPause : kPruneRoundPause);
      m_prunedThisRound = 0;
    } else {
      m_nextPrune = now + m_sh.options.pruneStepPause;
    }
  }

  // Sums up the key's minutes before rollMinute into their hours, oldest
  // first, while budget lasts; returns the minute rows it took.
  std::int64_t rollUpHours(std::int64_t id, std::int64_t rollMinute, std::int64_t budget) {
    std::int64_t taken = 0;
    while (taken < budget) {
      m_oldestMinute.bind(1, id).bind(2, rollMinute);
      const bool any = m_oldestMinute.step();
      const std::int64_t hour = any ? floorDiv(m_oldestMinute.integer(0), 60) * 60 : 0;
      m_oldestMinute.reset();
      if (!any) break;
      m_sumHour.bind(1, id).bind(2, hour);
      m_sumHour.step();
      const std::int64_t n = m_sumHour.integer(0), missing = m_sumHour.integer(1),
                         total = m_sumHour.integer(2);
      const bool timed = !m_sumHour.isNull(3);
      const std::int64_t low = m_sumHour.integer(3), high = m_sumHour.integer(4);
      m_sumHour.reset();
      m_deleteHour.bind(1, id).bind(2, hour).run();
      taken += m_db.changes();
      m_insertHour.bind(1, id).bind(2, hour).bind(3, n).bind(4, missing).bind(5, total);
      if (timed)
        m_insertHour.bind(6, low).bind(7, high);
      else
        m_insertHour.bindNull(6).bindNull(7);
      m_insertHour.run();
    }
    return taken;
  }

  // Whether a key's whole record lies before the cut and ends unknown.
  bool keyIsOver(std::int64_t id, HistoryTime cut, std::int64_t cutMinute) {
    bool over = true;
    m_lastChange.bind(1, id);
    if (m_lastChange.step())
      over = stateFromCode(m_lastChange.integer(0)) == ItemState::Unknown &&
             m_lastChange.integer(1) <= cut;
    m_lastChange.reset();
    if (!over) return false;
    m_anyWatcher.bind(1, id);
    over = !m_anyWatcher.step();
    m_anyWatcher.reset();
    if (!over) return false;
    m_hasSamplesSince.bind(1, id).bind(2, cutMinute);
    over = !m_hasSamplesSince.step();
    m_hasSamplesSince.reset();
    return over;
  }

  // ---- failures ----

  static bool isBusy(const SqliteError& e) {
    return e.primaryCode() == SQLITE_BUSY || e.primaryCode() == SQLITE_LOCKED;
  }
  // A file SQLite cannot read, or, before it had our layout, one with tables
  // of another.
  bool isUnusable(const SqliteError& e) const {
    return e.primaryCode() == SQLITE_CORRUPT || e.primaryCode() == SQLITE_NOTADB ||
           (e.primaryCode() == SQLITE_ERROR && m_layoutUnknown);
  }

  // Counts how long the database has been locked; true once that is too long.
  bool lockedTooLong() {
    const auto now = Steady::now();
    if (!m_lockedSince) m_lockedSince = now;
    return now - *m_lockedSince >= m_sh.options.lockedGiveUp;
  }

  void handleFailure(const SqliteError& e) {
    if (isBusy(e) && !lockedTooLong()) return;  // pending: tried again soon
    if (e.primaryCode() == SQLITE_INTERRUPT) {
      m_failed = true;  // a stop that could not wait
      return;
    }
    if (e.primaryCode() == SQLITE_CORRUPT || e.primaryCode() == SQLITE_NOTADB) {
      // Moved while still open: closing would delete its log.
      std::string movedTo, why;
      const bool moved = moveAside(movedTo, why);
      closeDatabase();
      if (moved)
        fail("The history file " + m_sh.path + " is damaged (" + e.what() + "); it was moved to " +
             movedTo + ". History is off until the next start.");
      else
        fail("The history file " + m_sh.path + " is damaged (" + e.what() +
             ") and cannot be moved aside (" + why + "); history is off.");
      return;
    }
    fail(describeFailure(e));
  }

  std::string describeFailure(const SqliteError& e) const {
    const std::string file = "The history file " + m_sh.path;
    const int sysErr = e.systemErrno();
    switch (e.primaryCode()) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: {
        const auto ms = m_sh.options.lockedGiveUp.count();
        return file + " has been locked by another program for " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
               "; history is off.";
      }
      case SQLITE_FULL:
        return "The disk that holds the history file " + m_sh.path + " is full; history is off.";
      case SQLITE_READONLY:
        return file + " cannot be written (" + e.what() + "); history is off.";
      default:
        break;
    }
    if (sysErr == ENOSPC || sysErr == EDQUOT)
      return "The disk that holds the history file " + m_sh.path + " is full; history is off.";
    if (sysErr == EACCES || sysErr == EPERM || sysErr == EROFS)
      return file + " cannot be written (" + std::strerror(sysErr) + "); history is off.";
    return file + " cannot be used (" + e.what() +
           (sysErr != 0 ? std::string(": ") + std::strerror(sysErr) : std::string()) +
           "); history is off.";
  }

  void fail(std::string message) {
    m_failed = true;
    m_sh.accepting = false;
    m_sh.setStatus(State::Failed, std::move(message), true);
  }

  // ---- odds and ends ----

  void rollback() {
    if (m_db.isOpen() && !sqlite3_get_autocommit(m_db.handle()))
      sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Waits, or less when a stop is asked for; false then.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_sh.lock);
    return !m_sh.wake.wait_for(l, d, [&] { return m_sh.stopRequested; });
  }

  void closeDatabase() {
    for (SqliteStatement* s :
         {&m_insertKey, &m_selectKey, &m_insertChange, &m_upsertSamples, &m_setMeta, &m_pruneKeys,
          &m_pruneSamples, &m_pruneChanges, &m_lastChange, &m_hasSamplesSince, &m_oldestMinute,
          &m_sumHour, &m_deleteHour, &m_insertHour, &m_deleteKey, &m_deleteKeyChanges,
          &m_deleteKeySamples, &m_watch, &m_unwatch, &m_watchers, &m_anyWatcher})
      *s = SqliteStatement();
    {
      std::lock_guard<std::mutex> g(m_sh.lock);
      m_sh.interruptible = nullptr;
    }
    m_db.close();
  }

  void finish() {
    closeDatabase();
    // Last: another program may take over from here.
    if (m_lockFd >= 0) ::close(m_lockFd);
    m_lockFd = -1;
    m_sh.accepting = false;
    std::lock_guard<std::mutex> g(m_sh.lock);
    if (!m_failed) m_sh.status = {State::Off, m_sh.status.message};
    m_sh.finished = true;
    m_sh.done.notify_all();
  }

  HistoryStore::Shared& m_sh;
  int m_lockFd = -1;
  SqliteConnection m_db;
  SqliteStatement m_insertKey, m_selectKey, m_insertChange, m_upsertSamples, m_setMeta;
  SqliteStatement m_pruneKeys, m_pruneSamples, m_pruneChanges, m_lastChange, m_hasSamplesSince;
  SqliteStatement m_oldestMinute, m_sumHour, m_deleteHour, m_insertHour;
  SqliteStatement m_deleteKey, m_deleteKeyChanges, m_deleteKeySamples;
  SqliteStatement m_watch, m_unwatch, m_watchers, m_anyWatcher;
  std::int64_t m_session = 0;  // this program's byte of the lock file

  std::unordered_map<std::uint32_t, Slot> m_slots;
  std::unordered_map<std::uint32_t, Bucket> m_buckets;  // the minute under way, by slot
  // Pending: written by the next successful write.
  std::vector<std::uint32_t> m_unresolved;
  std::vector<QueuedChange> m_changes;
  std::vector<std::pair<std::uint32_t, Bucket>> m_finished;
  bool m_pending = false;
  bool m_layoutUnknown = false;

  HistoryTime m_lastPass = std::numeric_limits<HistoryTime>::min();
  // The file as opened (device and inode), to notice one removed or
  // replaced, and its -wal and -shm, to know them from a new file's.
  std::pair<dev_t, ino_t> m_file{}, m_wal{}, m_shm{};
  // Pruning's clock: the wall clock when the writer opened the file, carried
  // on by the monotonic clock; a wall clock ahead of it is not believed.
  std::optional<std::pair<HistoryStore::Clock::time_point, Steady::time_point>> m_anchor;
  std::uint64_t m_flushed = 0;
  std::optional<Steady::time_point> m_lockedSince;
  bool m_failed = false;
  bool m_saidSamplesDropped = false, m_saidChangesDropped = false;
  std::vector<std::string> m_notes;
  Steady::time_point m_nextPrune{};
  std::int64_t m_pruneCursor = 0;
  std::int64_t m_prunedThisRound = 0;
};

}  // namespace

HistoryStore::HistoryStore() = default;

HistoryStore::HistoryStore(std::string path, int days, HistoryStoreOptions options)
    : m_path(std::move(path)) {
  if (days <= 0) return;
  if (m_path.empty()) {
    m_offMessage = "History is off: there is no place for its file.";
    return;
  }
  m_shared = std::make_shared<Shared>(m_path, std::min(days, kMaxDays), options);
  // The thread shares the state, so that a writer left behind in a stuck
  // disk at stop() still has it.
  m_writer = std::thread([shared = m_shared] { HistoryWriter(*shared).run(); });
}

HistoryStore::~HistoryStore() { stop(); }

HistoryStatus HistoryStore::status() const {
  if (!m_shared) return {State::Off, m_offMessage};
  std::lock_guard<std::mutex> g(m_shared->lock);
  return m_shared->status;
}

void HistoryStore::setRetentionDays(int days) {
  if (!m_shared) return;
  m_shared->days = std::clamp(days, 1, kMaxDays);
  {
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->retentionChanged = true;
  }
  m_shared->wake.notify_one();
}

void HistoryStore::record(Clock::time_point passTime,
                          const std::vector<HistoryObservation>& observations) {
  Shared* sh = m_shared.get();
  if (sh == nullptr || !sh->accepting.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(m_recordLock);
  if (const std::uint64_t r = sh->resync.load(); r != m_resyncSeen) {
    m_resyncSeen = r;
    m_seen.clear();
  }
  const HistoryTime at = toHistoryTime(passTime);
  // Whether the queues have room for this pass: for every change it could
  // make, and for its samples. A pass without room for its changes hands
  // over no changes at all: they stay due, and go with a later pass.
  bool changesFit, samplesFit;
  {
    std::lock_guard<std::mutex> g(sh->lock);
    changesFit = sh->changes.size() + sh->newKeys.size() + observations.size() + m_seen.size() <=
                 sh->options.maxQueuedChanges;
    samplesFit = sh->passes.size() < sh->options.maxQueuedPasses;
  }
  ++m_passes;
  std::vector<NewKey> newKeys;
  std::vector<QueuedChange> changes;
  SamplePass samples{at, {}};
  if (samplesFit) samples.samples.reserve(observations.size());
  for (const HistoryObservation& o : observations) {
    auto it = m_seen.find(o.key);
    if (it == m_seen.end()) {
      if (!changesFit) continue;
      it = m_seen.emplace(o.key, Seen{m_nextSlot++, o.state, m_passes}).first;
      newKeys.push_back({it->second.slot, o.key});
      changes.push_back({it->second.slot, at, o.state, capText(o.reason, kMaxReasonBytes), false});
    } else {
      Seen& s = it->second;
      if (s.pass == m_passes) continue;  // twice in one pass: the first counts
      s.pass = m_passes;
      if (s.state != o.state && changesFit) {
        s.state = o.state;
        changes.push_back({s.slot, at, o.state, capText(o.reason, kMaxReasonBytes), false});
      }
    }
    if (samplesFit && o.key.port.empty())
      samples.samples.emplace_back(it->second.slot, toMicroseconds(o.responseMs));
  }
  if (changesFit) {
    for (auto it = m_seen.begin(); it != m_seen.end();) {
      if (it->second.pass == m_passes) {
        ++it;
        continue;
      }
      changes.push_back({it->second.slot, at, ItemState::Unknown, kUnwatchedReason, true});
      it = m_seen.erase(it);
    }
  }
  bool wake;
  {
    std::lock_guard<std::mutex> g(sh->lock);
    sh->lastPass = at;
    for (NewKey& k : newKeys) sh->newKeys.push_back(std::move(k));
    for (QueuedChange& c : changes) sh->changes.push_back(std::move(c));
    if (samplesFit)
      sh->passes.push_back(std::move(samples));
    else
      sh->samplesDropped = true;
    if (!changesFit) sh->changesDropped = true;
    wake = !changes.empty() || sh->passes.size() >= kWakeAfterPasses;
  }
  if (wake) sh->wake.notify_one();
}

bool HistoryStore::flush(std::chrono::milliseconds timeout) {
  if (!m_shared) return false;
  Shared& sh = *m_shared;
  std::unique_lock<std::mutex> l(sh.lock);
  if (sh.finished) return false;
  const std::uint64_t id = ++sh.flushRequested;
  sh.wake.notify_all();
  sh.done.wait_for(l, timeout, [&] { return sh.flushDone >= id || sh.finished; });
  return sh.flushDone >= id && sh.status.state == State::Recording;
}

void HistoryStore::stop() {
  if (m_stopped) return;
  m_stopped = true;
  if (!m_shared) return;
  Shared& sh = *m_shared;
  sh.accepting = false;
  bool finished;
  {
    std::unique_lock<std::mutex> l(sh.lock);
    sh.stopRequested = true;
    sh.wake.notify_all();
    if (!sh.done.wait_for(l, sh.options.stopWait, [&] { return sh.finished; })) {
      // Stuck in a statement: cut it short, and give it a moment.
      if (sh.interruptible != nullptr) sqlite3_interrupt(sh.interruptible);
      sh.done.wait_for(l, std::chrono::milliseconds(250), [&] { return sh.finished; });
    }
    finished = sh.finished;
  }
  if (finished)
    m_writer.join();
  else
    m_writer.detach();  // stuck in the disk; it ends with the process
}
