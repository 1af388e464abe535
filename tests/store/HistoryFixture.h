// Shared by the history tests: a history file in a temporary folder,
// observations made short, and the rows as they stand in the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/AckStore.h"
#include "store/HistoryReader.h"
#include "store/HistoryStore.h"
#include "store/SqliteDb.h"
#include "tests/support/TestSupport.h"

namespace vxtest {

using SysClock = std::chrono::system_clock;
constexpr HistoryTime kSecondMs = 1000;
constexpr HistoryTime kMinuteMs = 60000;
constexpr HistoryTime kHourMs = 3600000;
constexpr HistoryTime kDayMs = 86400000;

inline SysClock::time_point at(HistoryTime ms) {
  return SysClock::time_point(std::chrono::milliseconds(ms));
}
inline HistoryTime nowMs() { return toHistoryTime(SysClock::now()); }

// A TCP item of group G on 127.0.0.1, or one of its ports.
inline HistoryKey itemKey(const std::string& title, const std::string& port = {}) {
  return {"G", ItemKind::TcpPorts, title, "127.0.0.1", port};
}
inline HistoryObservation seen(const HistoryKey& key, ItemState state,
                               const std::string& reason = {},
                               std::optional<double> ms = std::nullopt) {
  return {key, state, reason, ms};
}

// Options for tests: short waits, no messages on the test's stderr unless asked.
inline HistoryStoreOptions quickOptions() {
  HistoryStoreOptions o;
  o.takeOverRetry = std::chrono::milliseconds(50);
  o.lockedGiveUp = std::chrono::seconds(60);
  o.printMessages = false;
  return o;
}

// One row of the changes table, as stored.
struct ChangeRow {
  std::string title, port;
  HistoryTime at;
  ItemState state;
  std::string reason;
  bool operator==(const ChangeRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ChangeRow& r) {
  return os << "{" << r.title << ":" << r.port << " @" << r.at << " " << historyStateName(r.state)
            << " '" << r.reason << "'}";
}

// Every change in the file, by key and in the order recorded, read with SQLite
// directly.
inline std::vector<ChangeRow> changeRows(const std::string& path) {
  SqliteConnection db;
  db.open(path, SQLITE_OPEN_READONLY, 2000);
  SqliteStatement s = db.prepare(
      "SELECT k.title, k.port, c.at, c.state, c.reason FROM changes c JOIN keys k ON k.id = "
      "c.key ORDER BY k.id, c.seq");
  std::vector<ChangeRow> rows;
  while (s.step()) {
    const std::int64_t state = s.integer(3);
    rows.push_back({s.text(0), s.text(1), s.integer(2),
                    state == 0   ? ItemState::Up
                    : state == 1 ? ItemState::Down
                                 : ItemState::Unknown,
                    s.text(4)});
  }
  return rows;
}

inline std::int64_t countRows(const std::string& path, const std::string& sql) {
  SqliteConnection db;
  db.open(path, SQLITE_OPEN_READONLY, 2000);
  SqliteStatement s = db.prepare(sql);
  return s.step() ? s.integer(0) : -1;
}

// The key's row id, through the reader.
inline std::int64_t keyId(HistoryReader& reader, const HistoryKey& key) {
  const auto keys = reader.keys();
  if (!keys) return 0;
  for (const auto& k : *keys)
    if (k.key.title == key.title && k.key.port == key.port && k.key.group == key.group) return k.id;
  return 0;
}

inline std::unique_ptr<HistoryReader> openReader(const std::string& path) {
  std::string error;
  auto r = HistoryReader::open(path, error);
  EXPECT_TRUE(r) << error;
  return r;
}

// A temporary folder with a history file below it (not made yet).
class HistoryTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  std::string m_path = m_dir.path() + "/state/vexilor/history.sqlite";
};

// An acknowledgement store that looks at its file often and says nothing.
inline AckStoreOptions quickAcks() {
  AckStoreOptions o;
  o.pollInterval = std::chrono::milliseconds(50);
  o.busyTimeout = std::chrono::milliseconds(50);
  o.printMessages = false;
  return o;
}

}  // namespace vxtest
