/*
 * Opens a history database read-only and answers queries on it: the items it knows, uptime over a
 * window, change counts, the latest changes and per-minute samples. Each query runs its statements
 * inside read(), one transaction, so they all see one snapshot of the file. A failed query rolls
 * back, keeps the reason in m_error and returns nullopt. Uptime and the duration of the newest
 * change stop at knownUntil(), and time after that counts as unknown. computeUptime and
 * thinSamples work only on values already read.
 */
#include "store/HistoryReader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/HistorySchema.h"

using namespace history_schema;

namespace {
// How long a read statement waits while another connection holds the file locked.
constexpr int kReadBusyTimeoutMs = 2000;

// Whether a program holds the writer's lock on the history.
bool writerIsRecording(const std::string& databasePath) {
  // Only asks whether a write lock on the lock file would conflict and takes no lock itself. The
  // zeroed l_start and l_len cover the whole file. A lock file that cannot be opened counts as no
  // writer.
  const int fd = ::open(lockPath(databasePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Columns as selected in samples(): minute, n, missing, total and low and high in microseconds,
// and span in minutes. The average divides total by the timed samples only. For example, n 10,
// missing 2 and total 4000000 µs give 500 ms.
HistorySamplePoint pointOf(const SqliteStatement& row) {
  HistorySamplePoint p;
  p.from = row.integer(0) * kMinuteMs;
  p.to = p.from + row.integer(6) * kMinuteMs;
  p.count = row.integer(1);
  p.missing = row.integer(2);
  const std::int64_t timed = p.count - p.missing;
  // With no timed samples, or low or high null, all three times stay empty. thinSamples relies on
  // them being set together.
  if (timed > 0 && !row.isNull(4) && !row.isNull(5)) {
    p.averageMs =
        static_cast<double>(row.integer(3)) / kMicrosecondsPerMs / static_cast<double>(timed);
    p.lowMs = static_cast<double>(row.integer(4)) / kMicrosecondsPerMs;
    p.highMs = static_cast<double>(row.integer(5)) / kMicrosecondsPerMs;
  }
  return p;
}
}  // namespace

// stat comes first, so a missing file, an unreadable one and a non-regular one each get their own
// message before SQLite is involved.
std::unique_ptr<HistoryReader> HistoryReader::open(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno == ENOENT
                ? "There is no history file at " + path + "."
                : "The history file " + path + " cannot be read (" + std::strerror(errno) + ").";
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "The history file " + path + " is not a regular file.";
    return nullptr;
  }
  std::unique_ptr<HistoryReader> reader(new HistoryReader(path));
  try {
    reader->m_db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, kReadBusyTimeoutMs);
    SqliteStatement version = reader->m_db.prepare("PRAGMA user_version");
    // A query that returns no row reads as layout 0.
    const std::int64_t v = version.step() ? version.integer(0) : 0;
    if (v > kVersion) {
      error = "The history file " + path + " was made by a newer Vexilor (layout " +
              std::to_string(v) + ").";
      return nullptr;
    }
    // Files of layouts before 3 (not written since) order changes by time.
    reader->m_order = v >= 3 ? "seq" : "at";
    // Reads the layout, so that a file that is no database fails here.
    SqliteStatement check = reader->m_db.prepare("SELECT count(*) FROM keys");
    // Stepping makes SQLite parse the schema. Opening alone would not reject a file that is not a
    // database.
    check.step();
  } catch (const SqliteError& e) {
    error = "The history file " + path + " cannot be read (" + e.what() + ").";
    return nullptr;
  }
  return reader;
}

// Runs f between BEGIN and COMMIT. Any SqliteError from either end or from f is turned into false.
template <class F>
bool HistoryReader::read(F&& f) {
  try {
    m_db.exec("BEGIN");
    f();
    m_db.exec("COMMIT");
    return true;
  } catch (const SqliteError& e) {
    // BEGIN itself may have failed, so ROLLBACK is sent only while a transaction is open.
    if (!sqlite3_get_autocommit(m_db.handle()))
      sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    m_error = "The history file " + m_path + " cannot be read (" + e.what() + ").";
    return false;
  }
}

std::optional<std::vector<HistoryKeyInfo>> HistoryReader::keys() {
  std::vector<HistoryKeyInfo> out;
  const bool ok = read([&] {
    SqliteStatement s =
        m_db.prepare("SELECT id, grp, kind, title, target, port FROM keys ORDER BY id");
    while (s.step()) {
      HistoryKeyInfo info;
      info.id = s.integer(0);
      info.key.group = s.text(1);
      // A kind this program does not know reads as an HTTP item.
      info.key.kind = kindFromName(s.text(2)).value_or(ItemKind::HttpAlive);
      info.key.title = s.text(3);
      info.key.target = s.text(4);
      info.key.port = s.text(5);
      out.push_back(std::move(info));
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

// While a writer holds the lock, time up to end counts as known. Otherwise it is the
// recorded-until value capped at end, and end when meta has no such row.
std::optional<HistoryTime> HistoryReader::knownUntil(HistoryTime end) {
  if (writerIsRecording(m_path)) return end;
  std::optional<HistoryTime> until;
  const bool ok = read([&] {
    SqliteStatement s = m_db.prepare("SELECT value FROM meta WHERE name = ?1");
    s.bind(1, kRecordedUntil);
    if (s.step()) until = s.integer(0);
  });
  if (!ok) return std::nullopt;
  return until ? std::min(*until, end) : end;
}

std::optional<HistoryUptime> HistoryReader::uptime(std::int64_t key, HistoryTime from,
                                                   HistoryTime to) {
  // The known limit is taken before the transaction below, outside its snapshot.
  const auto known = knownUntil(to);
  if (!known) return std::nullopt;
  std::optional<ItemState> atFrom;
  std::vector<std::pair<HistoryTime, ItemState>> changes;
  const bool ok = read([&] {
    // The state at from is the latest change at or before it, in m_order.
    SqliteStatement before = m_db.prepare(
        "SELECT state FROM changes WHERE key = ?1 AND at <= ?2 ORDER BY " + m_order +
        " DESC LIMIT 1");
    before.bind(1, key).bind(2, from);
    if (before.step()) atFrom = stateFromCode(before.integer(0));
    // Only changes strictly between from and to. One at exactly from is covered by the query
    // above.
    SqliteStatement in = m_db.prepare(
        "SELECT at, state FROM changes WHERE key = ?1 AND at > ?2 AND at < ?3 ORDER BY " +
        m_order);
    in.bind(1, key).bind(2, from).bind(3, to);
    while (in.step()) changes.emplace_back(in.integer(0), stateFromCode(in.integer(1)));
  });
  if (!ok) return std::nullopt;
  return computeUptime(atFrom, changes, from, to, *known);
}

std::optional<std::int64_t> HistoryReader::changeCount(std::int64_t key, HistoryTime from,
                                                       HistoryTime to) {
  std::int64_t n = 0;
  const bool ok = read([&] {
    SqliteStatement s =
        m_db.prepare("SELECT count(*) FROM changes WHERE key = ?1 AND at > ?2 AND at <= ?3");
    s.bind(1, key).bind(2, from).bind(3, to);
    if (s.step()) n = s.integer(0);
  });
  if (!ok) return std::nullopt;
  return n;
}

std::optional<std::vector<HistoryChange>> HistoryReader::lastChanges(std::int64_t key, int count,
                                                                     HistoryTime now) {
  // A non-positive count returns an empty list without touching the file.
  if (count <= 0) return std::vector<HistoryChange>{};
  const auto known = knownUntil(now);
  if (!known) return std::nullopt;
  std::vector<HistoryChange> out;
  const bool ok = read([&] {
    SqliteStatement s = m_db.prepare(
        "SELECT at, state, reason FROM changes WHERE key = ?1 ORDER BY " + m_order +
        " DESC LIMIT ?2");
    s.bind(1, key).bind(2, count);
    while (s.step()) {
      HistoryChange c;
      c.at = s.integer(0);
      c.state = stateFromCode(s.integer(1));
      c.reason = s.text(2);
      // Rows come newest first, so the first row is the change still in force.
      if (out.empty()) {
        // Up or down holds while it is known; unknown holds on regardless.
        c.ongoing = true;
        c.lastedMs =
            std::max<HistoryTime>(0, (c.state == ItemState::Unknown ? now : *known) - c.at);
      } else {
        // Not less than nothing when the clock went back in between.
        c.lastedMs = std::max<HistoryTime>(0, out.back().at - c.at);
      }
      out.push_back(std::move(c));
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<HistorySamplePoint>> HistoryReader::samples(std::int64_t key,
                                                                      HistoryTime from,
                                                                      HistoryTime to,
                                                                      int maxPoints) {
  std::vector<HistorySamplePoint> points;
  const bool ok = read([&] {
    SqliteStatement s = m_db.prepare(
        "SELECT minute, n, missing, total, low, high, span FROM samples WHERE key = ?1 AND "
        "minute >= ?2 AND minute < ?3 ORDER BY minute");
    // The last minute bound rounds up so that a partly covered minute is included. With a minute
    // of 60000 ms, from 90000 and to 150001 select minutes 1 and 2. With to 120000, only minute 1
    // is selected.
    s.bind(1, key).bind(2, floorDiv(from, kMinuteMs)).bind(3, floorDiv(to - 1, kMinuteMs) + 1);
    while (s.step()) points.push_back(pointOf(s));
  });
  if (!ok) return std::nullopt;
  if (maxPoints > 0 && points.size() > static_cast<std::size_t>(maxPoints))
    return thinSamples(points, from, to, maxPoints);
  return points;
}

// Splits [from, to) among up, down and unknown. The part of each span past knownUntil counts as
// unknown. For example, from 0, to 100 and known 70, all up, give up 70 and unknown 30.
HistoryUptime computeUptime(std::optional<ItemState> stateAtFrom,
                            const std::vector<std::pair<HistoryTime, ItemState>>& changes,
                            HistoryTime from, HistoryTime to, HistoryTime knownUntil) {
  HistoryUptime u;
  u.windowMs = std::max<HistoryTime>(0, to - from);
  if (u.windowMs == 0) return u;
  auto add = [&](ItemState state, HistoryTime a, HistoryTime b) {
    if (b <= a) return;
    // The early return above guarantees a < b, which clamp needs.
    const HistoryTime knownEnd = std::clamp(knownUntil, a, b);
    (state == ItemState::Up     ? u.upMs
     : state == ItemState::Down ? u.downMs
                                : u.unknownMs) += knownEnd - a;
    u.unknownMs += b - knownEnd;
  };
  ItemState state = stateAtFrom.value_or(ItemState::Unknown);
  HistoryTime t = from;
  for (const auto& [at, next] : changes) {
    // In the order recorded; a change whose time lies before the one
    // before it (the clock went back) only changes the state.
    if (at <= t) {
      state = next;
      continue;
    }
    // Changes at or after to end the walk, and the state in force is counted up to to.
    if (at >= to) break;
    add(state, t, at);
    t = at;
    state = next;
  }
  add(state, t, to);
  return u;
}

// Merges points into groups of whole minutes, so that at most maxPoints remain. For example, 10
// minutes and maxPoints 3 give a width of 4 minutes, and groups start at minutes 0, 4 and 8.
// Groups with no points are left out.
std::vector<HistorySamplePoint> thinSamples(const std::vector<HistorySamplePoint>& points,
                                            HistoryTime from, HistoryTime to, int maxPoints) {
  if (maxPoints <= 0 || points.size() <= static_cast<std::size_t>(maxPoints)) return points;
  const HistoryTime start = floorDiv(from, kMinuteMs) * kMinuteMs;
  const HistoryTime span = std::max<HistoryTime>(to - start, kMinuteMs);
  const HistoryTime minutes = (span + kMinuteMs - 1) / kMinuteMs;
  const HistoryTime width = (minutes + maxPoints - 1) / maxPoints * kMinuteMs;
  std::vector<HistorySamplePoint> out;
  std::vector<double> totals;  // sum of the times of each output point
  for (const HistorySamplePoint& p : points) {
    // A point opens a new group only when its group differs from the last one. This expects the
    // points in time order, as samples() reads them.
    const HistoryTime groupFrom = start + floorDiv(p.from - start, width) * width;
    if (out.empty() || out.back().from != groupFrom) {
      HistorySamplePoint g;
      g.from = groupFrom;
      g.to = groupFrom + width;
      out.push_back(g);
      totals.push_back(0);
    }
    HistorySamplePoint& g = out.back();
    g.count += p.count;
    g.missing += p.missing;
    if (p.averageMs) {
      totals.back() += *p.averageMs * static_cast<double>(p.count - p.missing);
      // When averageMs is set, pointOf has also set lowMs and highMs.
      g.lowMs = g.lowMs ? std::min(*g.lowMs, *p.lowMs) : *p.lowMs;
      g.highMs = g.highMs ? std::max(*g.highMs, *p.highMs) : *p.highMs;
    }
  }
  // Each group's average is weighted by its timed samples. A group with none keeps no average.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].count > out[i].missing)
      out[i].averageMs = totals[i] / static_cast<double>(out[i].count - out[i].missing);
  return out;
}
