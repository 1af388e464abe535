#include "store/HistorySchema.h"

#include "store/SqliteDb.h"

namespace history_schema {

namespace {
// Layout 1 to 2: the acknowledgements' table (programs of layout 1 made it
// already when they wrote one).
void toVersion2(SqliteConnection& db) { db.exec(kCreateAcks); }

// Layout 2 to 3: changes keyed by a sequence number per key, in the order of
// their old times, instead of by time; the keys each program watches.
void toVersion3(SqliteConnection& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS watching(
  session INTEGER NOT NULL,
  key INTEGER NOT NULL,
  PRIMARY KEY(session, key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS watching_key ON watching(key);
CREATE TABLE changes_v3(
  key INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  state INTEGER NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY(key, seq)
) WITHOUT ROWID;
INSERT INTO changes_v3(key, seq, at, state, reason)
  SELECT key, row_number() OVER (PARTITION BY key ORDER BY at), at, state, reason FROM changes;
DROP TABLE changes;
ALTER TABLE changes_v3 RENAME TO changes;
)sql");
}
}  // namespace

std::string layoutRefusal(SqliteConnection& db, std::int64_t& version) {
  SqliteStatement v = db.prepare("PRAGMA user_version");
  version = v.step() ? v.integer(0) : 0;
  if (version > kVersion)
    return "was made by a newer Vexilor (layout " + std::to_string(version) + ")";
  if (version == 0) {
    SqliteStatement foreign = db.prepare(
        std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT IN (") +
        kOurTables + ")");
    if (foreign.step() && foreign.integer(0) > 0) return "is not a Vexilor history file";
  }
  return {};
}

void upgradeLayout(SqliteConnection& db, std::int64_t version) {
  if (version >= kVersion) return;
  if (version == 0) {
    // A new file: the whole layout at once.
    db.exec(kCreate);
    db.exec(kCreateAcks);
  } else {
    if (version < 2) toVersion2(db);
    if (version < 3) toVersion3(db);
  }
  db.exec(("PRAGMA user_version=" + std::to_string(kVersion)).c_str());
}

}  // namespace history_schema
