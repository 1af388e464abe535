// The history file itself: layouts of other programs and of earlier
// versions, a file removed or replaced while a store writes it, and
// something else than a file at its path.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/store/HistoryFixture.h"

using namespace vxtest;
using S = ItemState;
using State = HistoryStatus::State;
namespace fs = std::filesystem;

namespace {

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes a database with a rollback journal from the statements given.
void makeDatabase(const std::string& path, const std::string& sql) {
  fs::create_directories(fs::path(path).parent_path());
  SqliteConnection db;
  db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 2000);
  db.exec(sql.c_str());
}

// The first layout, as the first versions made it.
constexpr const char* kLayoutOne = R"sql(
CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE keys(id INTEGER PRIMARY KEY, grp TEXT NOT NULL, kind TEXT NOT NULL,
  title TEXT NOT NULL, target TEXT NOT NULL, port TEXT NOT NULL,
  UNIQUE(grp, kind, title, target, port));
CREATE TABLE changes(key INTEGER NOT NULL, at INTEGER NOT NULL, state INTEGER NOT NULL,
  reason TEXT NOT NULL, PRIMARY KEY(key, at)) WITHOUT ROWID;
CREATE TABLE samples(key INTEGER NOT NULL, minute INTEGER NOT NULL,
  span INTEGER NOT NULL DEFAULT 1, n INTEGER NOT NULL, missing INTEGER NOT NULL,
  total INTEGER NOT NULL, low INTEGER, high INTEGER, PRIMARY KEY(key, minute)) WITHOUT ROWID;
PRAGMA user_version=1;
)sql";

constexpr const char* kAcksTable = R"sql(
CREATE TABLE acks(scope INTEGER NOT NULL, grp TEXT NOT NULL, kind TEXT NOT NULL,
  title TEXT NOT NULL, target TEXT NOT NULL, port TEXT NOT NULL, reason TEXT NOT NULL,
  who TEXT NOT NULL, at INTEGER NOT NULL, until INTEGER NOT NULL, note TEXT NOT NULL,
  PRIMARY KEY(scope, grp, kind, title, target, port)) WITHOUT ROWID;
INSERT INTO acks VALUES(0, 'G', 'tcp', 'A', '127.0.0.1', '', 'refused', 'me', 1, 0, '');
)sql";

using HistoryFileTest = HistoryTest;

// A file of a newer Vexilor, or another program's database, is refused
// before anything is changed in it: not a byte, no log beside it.
TEST_F(HistoryFileTest, ANewerOrForeignFileIsLeftAsItIs) {
  const struct {
    const char* what;
    std::string sql;
    const char* says;
  } cases[] = {
      {"newer", std::string(kLayoutOne) + "PRAGMA user_version=99;",
       "was made by a newer Vexilor (layout 99)"},
      {"foreign", "CREATE TABLE invoices(id INTEGER PRIMARY KEY, total INTEGER);",
       "is not a Vexilor history file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(m_path).parent_path());
    makeDatabase(m_path, c.sql);
    const std::string before = fileBytes(m_path);
    {
      HistoryStore store(m_path, 30, quickOptions());
      store.record(at(nowMs()), {seen(itemKey("A"), S::Up)});
      ASSERT_TRUE(waitUntil([&] { return store.status().state == State::Failed; }));
      EXPECT_NE(store.status().message.find(c.says), std::string::npos) << store.status().message;
    }
    EXPECT_TRUE(fileBytes(m_path) == before) << "the file was changed";
    EXPECT_FALSE(fs::exists(m_path + "-wal"));
  }
}

// A file of the first layout, with or without the acknowledgements' table
// that programs of that layout added, is read as it is and brought up to
// the current layout by the first store: its changes keep their order and
// the store goes on after them; its acknowledgements stay.
TEST_F(HistoryFileTest, AFileOfTheFirstLayoutIsBroughtUpToDate) {
  const HistoryTime t0 = nowMs() - kHourMs;
  const std::string rows =
      "INSERT INTO keys(id, grp, kind, title, target, port) VALUES(1, 'G', 'tcp', 'A', "
      "'127.0.0.1', '');"
      "INSERT INTO changes VALUES(1, " +
      std::to_string(t0) +
      ", 0, '');"
      "INSERT INTO changes VALUES(1, " +
      std::to_string(t0 + 1000) +
      ", 1, 'refused');"
      "INSERT INTO changes VALUES(1, " +
      std::to_string(t0 + 2000) +
      ", 2, 'Vexilor stopped.');"
      "INSERT INTO samples VALUES(1, " +
      std::to_string(t0 / kMinuteMs) +
      ", 1, 3, 1, 2000, 500, "
      "1500);";
  for (const bool withAcks : {false, true}) {
    SCOPED_TRACE(withAcks ? "with acknowledgements" : "without acknowledgements");
    fs::remove_all(fs::path(m_path).parent_path());
    makeDatabase(m_path, kLayoutOne + rows + (withAcks ? kAcksTable : ""));
    {
      // Read as it is, before any store wrote it.
      auto reader = openReader(m_path);
      ASSERT_TRUE(reader);
      const auto last = reader->lastChanges(keyId(*reader, itemKey("A")), 2, t0 + 3000);
      ASSERT_TRUE(last && last->size() == 2u);
      EXPECT_EQ((*last)[0].state, S::Unknown);
      EXPECT_EQ((*last)[1].reason, "refused");
    }
    {
      HistoryStore store(m_path, 30, quickOptions());
      store.record(at(t0 + 5000), {seen(itemKey("A"), S::Up)});
      ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
      EXPECT_EQ(store.status().state, State::Recording) << store.status().message;
    }
    EXPECT_EQ(countRows(m_path, "PRAGMA user_version"), 3);
    EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                      {"A", "", t0, S::Up, ""},
                                      {"A", "", t0 + 1000, S::Down, "refused"},
                                      {"A", "", t0 + 2000, S::Unknown, "Vexilor stopped."},
                                      {"A", "", t0 + 5000, S::Up, ""},
                                      {"A", "", t0 + 5000, S::Unknown, "Vexilor stopped."},
                                  }));
    EXPECT_EQ(countRows(m_path, "SELECT max(seq) FROM changes"), 5);
    EXPECT_EQ(countRows(m_path, "SELECT sum(n) FROM samples"), 4);
    EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM acks"), withAcks ? 1 : 0);
    auto reader = openReader(m_path);
    ASSERT_TRUE(reader);
    const auto u = reader->uptime(keyId(*reader, itemKey("A")), t0, t0 + 5000);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->upMs, 1000);
    EXPECT_EQ(u->downMs, 1000);
  }
}

// The file removed, or another put in its place, while a store writes it:
// the store says so once and goes on in the file now at the path, with the
// states of the next pass.
TEST_F(HistoryFileTest, AFileRemovedOrReplacedWhileRecordingIsFollowed) {
  const std::string other = m_dir.path() + "/other.sqlite";
  const struct {
    const char* what;
    std::function<void()> change;
    const char* says;
  } cases[] = {
      {"removed", [&] { fs::remove(m_path); }, "was removed"},
      {"removed with its log and lock",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(m_path + suffix);
       },
       "was removed"},
      {"replaced",
       [&] {
         makeDatabase(other, "PRAGMA user_version=0;");
         fs::rename(other, m_path);
       },
       "was replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(m_path).parent_path());
    HistoryStoreOptions options = quickOptions();
    options.printMessages = true;
    testing::internal::CaptureStderr();
    const HistoryTime t0 = nowMs() - kMinuteMs;
    const HistoryKey a = itemKey("A"), b = itemKey("B");
    {
      HistoryStore store(m_path, 30, options);
      store.record(at(t0), {seen(a, S::Up), seen(b, S::Up)});
      ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
      c.change();
      HistoryTime t = t0;
      ASSERT_TRUE(waitUntil([&] {
        t += 1000;
        store.record(at(t), {seen(a, S::Down, "refused"), seen(b, S::Up)});
        store.flush(std::chrono::seconds(5));
        try {
          return changeRows(m_path).size() == 2u;
        } catch (const SqliteError&) {
          return false;  // not made yet
        }
      }));
      EXPECT_EQ(store.status().state, State::Recording);
      EXPECT_NE(store.status().message.find(c.says), std::string::npos) << store.status().message;
      store.record(at(t + 1000), {seen(a, S::Up), seen(b, S::Up)});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("vexilor: "), err.rfind("vexilor: ")) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    const auto rows = changeRows(m_path);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].state, S::Down);
    EXPECT_EQ(rows[0].reason, "refused");
    EXPECT_EQ(rows[1].state, S::Up);
    EXPECT_EQ(rows[3].title, "B");
    EXPECT_EQ(rows[3].state, S::Up);
  }
}

// A FIFO where the file should be: the store, a reader and the
// acknowledgements refuse it at once instead of waiting on it.
TEST_F(HistoryFileTest, AFifoIsRefusedAtOnce) {
  fs::create_directories(fs::path(m_path).parent_path());
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
  HistoryStore store(m_path, 30, quickOptions());
  ASSERT_TRUE(
      waitUntil([&] { return store.status().state == State::Failed; }, std::chrono::seconds(5)));
  EXPECT_NE(store.status().message.find("not a regular file"), std::string::npos)
      << store.status().message;
  std::string error;
  EXPECT_FALSE(HistoryReader::open(m_path, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  SqliteConnection db;
  EXPECT_THROW(db.open(m_path, SQLITE_OPEN_READONLY, 100), SqliteError);
}

}  // namespace
