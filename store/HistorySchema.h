// The history database's layout, shared by its writer (HistoryStore) and its
// reader. Times are Unix milliseconds; samples are summed up per key and Unix
// minute (span 1), and once older than two days per hour (span 60, the row of
// the hour's first minute). Rows keep integer keys and WITHOUT ROWID tables
// so that a day of 200 items stays a few megabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/WatchItem.h"

namespace history_schema {

// PRAGMA user_version. 1: keys, changes by time, samples; 2: acknowledgements;
// 3: changes ordered by a sequence number per key (times as the clock read),
// and the keys each recording program watches.
inline constexpr int kVersion = 3;
inline constexpr std::int64_t kMinuteMs = 60000;
inline constexpr std::int64_t kDayMs = 86400000;
// Samples keep their minutes this long; the chart shows the last day.
inline constexpr std::int64_t kMinuteSamplesKeptMs = 2 * kDayMs;

inline constexpr const char* kCreate = R"sql(
CREATE TABLE IF NOT EXISTS meta(
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  grp TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  target TEXT NOT NULL,
  port TEXT NOT NULL,
  UNIQUE(grp, kind, title, target, port)
);
CREATE TABLE IF NOT EXISTS changes(
  key INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  state INTEGER NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY(key, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS watching(
  session INTEGER NOT NULL,
  key INTEGER NOT NULL,
  PRIMARY KEY(session, key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS watching_key ON watching(key);
CREATE TABLE IF NOT EXISTS samples(
  key INTEGER NOT NULL,
  minute INTEGER NOT NULL,
  span INTEGER NOT NULL DEFAULT 1,
  n INTEGER NOT NULL,
  missing INTEGER NOT NULL,
  total INTEGER NOT NULL,
  low INTEGER,
  high INTEGER,
  PRIMARY KEY(key, minute)
) WITHOUT ROWID;
)sql";

// Acknowledgements and silences (AckStore), one per subject: scope 0 an
// item or port (grp, kind, title, target, port), 1 a group (grp), 2
// everything. until: Unix ms, 0 for "until the item is up again".
inline constexpr const char* kCreateAcks = R"sql(
CREATE TABLE IF NOT EXISTS acks(
  scope INTEGER NOT NULL,
  grp TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  target TEXT NOT NULL,
  port TEXT NOT NULL,
  reason TEXT NOT NULL,
  who TEXT NOT NULL,
  at INTEGER NOT NULL,
  until INTEGER NOT NULL,
  note TEXT NOT NULL,
  PRIMARY KEY(scope, grp, kind, title, target, port)
) WITHOUT ROWID;
)sql";

// The tables of every layout; a file without a layout number that has any
// other table is another program's database.
inline constexpr const char* kOurTables =
    "'meta', 'keys', 'changes', 'watching', 'samples', 'acks'";

// Response times (samples' total, low and high) are stored in microseconds.
inline constexpr double kMicrosecondsPerMs = 1000.0;

// meta row: the last pass time written, which ends what is known once no
// program records any more (after a crash, say); "recordedUntil:N" the same
// for the program of session N while it records.
inline constexpr const char* kRecordedUntil = "recordedUntil";

// States as stored: 0 up, 1 down, 2 unknown.
inline std::int64_t stateCode(ItemState s) {
  return s == ItemState::Up ? 0 : s == ItemState::Down ? 1 : 2;
}
inline ItemState stateFromCode(std::int64_t code) {
  return code == 0 ? ItemState::Up : code == 1 ? ItemState::Down : ItemState::Unknown;
}

inline std::optional<ItemKind> kindFromName(std::string_view name) {
  for (ItemKind k :
       {ItemKind::TcpPorts, ItemKind::HttpAlive, ItemKind::SensorSource, ItemKind::Sensor,
        ItemKind::WebPage})
    if (name == itemKindName(k)) return k;
  return std::nullopt;
}

// The lock file: each recording program holds one byte of it, its session
// number (the keys it watches are in the table watching).
inline std::string lockPath(const std::string& databasePath) { return databasePath + ".lock"; }

// Rounds towards minus infinity, for times before 1970 too.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace history_schema

class SqliteConnection;

namespace history_schema {

// The file's layout number, read before anything is changed. Returns a
// sentence (after "The history file X ") when this program must leave the
// file alone: made by a newer Vexilor, or another program's database.
std::string layoutRefusal(SqliteConnection& db, std::int64_t& version);

// Brings a file of layout `version` (0: new) up to kVersion, one step after
// the other. Run inside a write transaction. Throws SqliteError.
void upgradeLayout(SqliteConnection& db, std::int64_t version);

}  // namespace history_schema
