// The acknowledgement store on real SQLite files in a temporary folder: two
// stores on one file (two programs), a restart, a missing, locked, damaged or
// older history file, expiry and a stop while the file is locked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "store/AckStore.h"
#include "tests/store/HistoryFixture.h"

using namespace vxtest;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

Acknowledgement itemAck(const std::string& title, std::int64_t untilMs = 0,
                        const std::string& port = {}) {
  Acknowledgement a;
  a.key = itemKey(title, port);
  a.reason = "refused";
  a.by = "tester";
  a.atMs = nowMs();
  a.untilMs = untilMs;
  a.note = "known";
  return a;
}

Acknowledgement groupSilence(const std::string& group, std::int64_t untilMs = nowMs() + kHourMs) {
  return silence(group, nowMs(), untilMs, "maintenance");
}

// A file kind's own methods (a database's differ from its logs'), with a
// slow copy.
struct SyncMethods {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods slow{};
};

// A slow disk for this process's SQLite files: each sync of a file takes
// delay longer. A commit in the log is synced before it is marked in shared
// memory, so for that long the folder has changed and the commit does not
// show yet.
class SlowSyncDisk {
 public:
  explicit SlowSyncDisk(milliseconds delay) {
    s_delay = delay;
    s_base = sqlite3_vfs_find(nullptr);
    m_vfs = *s_base;
    m_vfs.zName = "vexilor-test-slow-sync";
    m_vfs.xOpen = &open;
    sqlite3_vfs_register(&m_vfs, 1);
  }
  ~SlowSyncDisk() {
    sqlite3_vfs_register(s_base, 1);
    sqlite3_vfs_unregister(&m_vfs);
  }

 private:
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    const int rc = s_base->xOpen(s_base, name, file, flags, out);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    std::lock_guard<std::mutex> g(s_lock);
    for (SyncMethods& m : s_methods) {
      if (m.real == nullptr) {
        m.real = file->pMethods;
        m.slow = *m.real;
        m.slow.xSync = &sync;
      }
      if (m.real == file->pMethods) {
        file->pMethods = &m.slow;
        break;
      }
    }
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    std::this_thread::sleep_for(s_delay);
    const sqlite3_io_methods* real = nullptr;
    {
      std::lock_guard<std::mutex> g(s_lock);
      for (const SyncMethods& m : s_methods)
        if (file->pMethods == &m.slow) real = m.real;
    }
    return real->xSync(file, flags);
  }

  sqlite3_vfs m_vfs{};
  static inline sqlite3_vfs* s_base = nullptr;
  static inline milliseconds s_delay{0};
  static inline std::mutex s_lock;
  static inline SyncMethods s_methods[4];
};

std::vector<Acknowledgement> sorted(std::vector<Acknowledgement> v) {
  std::sort(v.begin(), v.end(), [](const Acknowledgement& a, const Acknowledgement& b) {
    return acknowledgementName(a) < acknowledgementName(b);
  });
  return v;
}
std::vector<Acknowledgement> in(const AckStore& s) { return sorted(*s.current()); }

std::int64_t rowsIn(const std::string& path) {
  return countRows(path, "SELECT count(*) FROM acks");
}

// Another connection that holds the write lock of the database; with
// readers too, it holds the file for itself alone (no reader gets in).
class Blocker {
 public:
  explicit Blocker(const std::string& path, bool readersToo = false) {
    m_db.open(path, SQLITE_OPEN_READWRITE, 5000);
    if (readersToo) m_db.exec("PRAGMA locking_mode=EXCLUSIVE");
    m_db.exec("BEGIN EXCLUSIVE");
    if (readersToo) m_db.exec("UPDATE acks SET note = note");
  }
  void release() {
    if (m_db.isOpen()) m_db.exec("ROLLBACK");
    m_db.close();
  }
  ~Blocker() { release(); }

 private:
  SqliteConnection m_db;
};

// What each add() came to, as the store tells it: ticket and why not.
class AddOutcomes {
 public:
  explicit AddOutcomes(AckStore& s) {
    s.setAddedHandler([this](std::uint64_t ticket, const std::string& why) {
      std::lock_guard<std::mutex> g(m_lock);
      m_told.emplace_back(ticket, why);
    });
  }
  // Why the add with this ticket was not made ("" when it was); empty when
  // not told within the time.
  std::optional<std::string> waitFor(std::uint64_t ticket, milliseconds timeout = milliseconds(5000)) {
    std::optional<std::string> why;
    waitUntil(
        [&] {
          std::lock_guard<std::mutex> g(m_lock);
          for (const auto& [t, w] : m_told)
            if (t == ticket) why = w;
          return why.has_value();
        },
        timeout);
    return why;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::uint64_t, std::string>> m_told;
};

using AckStoreTest = HistoryTest;

// What one program adds or ends shows in another's store within a poll; the
// adding store shows an add once it is written, an end at once.
TEST_F(AckStoreTest, AddAndEndAreSharedByTwoStoresOnOneFile) {
  AckStore a(m_path, quickAcks()), b(m_path, quickAcks());
  ASSERT_TRUE(b.waitForRead(milliseconds(5000)));
  std::atomic<int> bChanges{0};
  b.setChangedHandler([&] { ++bChanges; });

  const Acknowledgement mail = itemAck("Mail");
  a.add(mail);
  ASSERT_TRUE(waitUntil([&] { return in(a) == std::vector{mail}; }, milliseconds(3000)));
  ASSERT_TRUE(waitUntil([&] { return in(b) == std::vector{mail}; }, milliseconds(3000)));
  // Told just after the set changed.
  EXPECT_TRUE(waitUntil([&] { return bChanges.load() >= 1; }, milliseconds(3000)));

  const Acknowledgement quiet = groupSilence("G");
  b.add(quiet);
  ASSERT_TRUE(waitUntil([&] { return in(a) == sorted({mail, quiet}); }, milliseconds(3000)));

  a.end(mail);
  EXPECT_EQ(in(a), std::vector{quiet});
  ASSERT_TRUE(waitUntil([&] { return in(b) == std::vector{quiet}; }, milliseconds(3000)));
  ASSERT_TRUE(a.flush(milliseconds(5000)));
  EXPECT_EQ(rowsIn(m_path), 1);
  EXPECT_EQ(a.problem(), "");
  EXPECT_EQ(b.problem(), "");
}

// A newer acknowledgement of the same subject replaces the older one;
// ending the older one (as a check thread that saw it end may) leaves the newer.
TEST_F(AckStoreTest, ANewerOneOfTheSameSubjectOutlivesTheEndOfTheOlder) {
  AckStore a(m_path, quickAcks()), b(m_path, quickAcks());
  Acknowledgement older = itemAck("Mail");
  older.atMs -= 5000;
  a.add(older);
  ASSERT_TRUE(a.flush(milliseconds(5000)));
  ASSERT_TRUE(waitUntil([&] { return in(b) == std::vector{older}; }, milliseconds(3000)));
  Acknowledgement newer = itemAck("Mail");
  newer.reason = "timed out after 200 ms";
  b.add(newer);
  ASSERT_TRUE(b.flush(milliseconds(5000)));
  ASSERT_TRUE(waitUntil([&] { return in(a) == std::vector{newer}; }, milliseconds(3000)));
  a.end(older);
  ASSERT_TRUE(a.flush(milliseconds(5000)));
  EXPECT_EQ(in(a), std::vector{newer});
  EXPECT_EQ(rowsIn(m_path), 1);
  AckStore fresh(m_path, quickAcks());
  ASSERT_TRUE(fresh.waitForRead(milliseconds(5000)));
  EXPECT_EQ(in(fresh), std::vector{newer});
}

// Every field of every scope comes back after a restart; what was queued
// right before the stop is written by it.
TEST_F(AckStoreTest, ARestartSeesWhatWasStored) {
  Acknowledgement site;
  site.key = {"Web", ItemKind::HttpAlive, "Site", "http://***@127.0.0.1:9/alive", ""};
  site.reason = "HTTP 500";
  site.by = "oper";
  site.atMs = nowMs();
  site.untilMs = nowMs() + kDayMs;
  site.note = "Wartung – \"DB\"; 'ja'";
  const std::vector<Acknowledgement> all = sorted(
      {itemAck("Mail"), itemAck("Mail", 0, "25"), site, groupSilence("G"), groupSilence("")});
  {
    AckStore s(m_path, quickAcks());
    for (const auto& a : all) s.add(a);
  }
  AckStore again(m_path, quickAcks());
  ASSERT_TRUE(again.waitForRead(milliseconds(5000)));
  EXPECT_EQ(in(again), all);
  EXPECT_EQ(rowsIn(m_path), static_cast<std::int64_t>(all.size()));
}

// Reading makes nothing; the first write makes the folders (0700) and the file.
TEST_F(AckStoreTest, OnlyAWriteMakesTheFileAndItsFolders) {
  AckStore s(m_path, quickAcks());
  ASSERT_TRUE(s.waitForRead(milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(200));  // a few polls
  EXPECT_TRUE(s.current()->empty());
  EXPECT_EQ(s.problem(), "");
  EXPECT_FALSE(fs::exists(m_dir.path() + "/state"));

  s.add(itemAck("Mail"));
  ASSERT_TRUE(s.flush(milliseconds(5000)));
  EXPECT_EQ(rowsIn(m_path), 1);
  for (const std::string& folder : {m_dir.path() + "/state", m_dir.path() + "/state/vexilor"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// With its folder watched, a store looks at the file only when it changes
// or an entry ends: with polling off, another program's add and end still
// show, also from a disk so slow that the commit shows well after the
// folder changed, and so does the end of an entry's time.
TEST_F(AckStoreTest, AWatchedFolderBringsChangesAndEndsWithoutPolling) {
  const SlowSyncDisk slow(milliseconds(300));
  AckStoreOptions o = quickAcks();
  o.pollInterval = milliseconds(3600 * 1000);
  o.watchedLook = o.pollInterval;
  fs::create_directories(fs::path(m_path).parent_path());
  AckStore a(m_path, o), b(m_path, o);
  ASSERT_TRUE(a.waitForRead(milliseconds(5000)));
  ASSERT_TRUE(b.waitForRead(milliseconds(5000)));

  const Acknowledgement mail = itemAck("Mail");
  for (int round = 0; round < 3; ++round) {
    a.add(mail);
    ASSERT_TRUE(waitUntil([&] { return in(b) == std::vector{mail}; }, milliseconds(5000)))
        << "round " << round;
    a.end(mail);
    ASSERT_TRUE(waitUntil([&] { return in(b).empty(); }, milliseconds(5000))) << "round " << round;
  }

  const Acknowledgement brief = itemAck("Web", nowMs() + 4000);
  b.add(brief);
  ASSERT_TRUE(b.flush(milliseconds(5000)));
  ASSERT_TRUE(waitUntil([&] { return in(a) == std::vector{brief}; }, milliseconds(3000)));
  EXPECT_TRUE(waitUntil([&] { return in(b).empty() && in(a).empty(); }, milliseconds(5000)));
  EXPECT_TRUE(waitUntil([&] { return rowsIn(m_path) == 0; }, milliseconds(5000)));
}

// An entry past its end leaves current() by itself and then the file, also
// one another program wrote that had already ended.
TEST_F(AckStoreTest, ExpiredEntriesLeaveCurrentAndTheFile) {
  AckStore s(m_path, quickAcks());
  const Acknowledgement lasting = itemAck("Mail");
  const Acknowledgement brief = itemAck("Web", nowMs() + 600);
  s.add(lasting);
  s.add(brief);
  ASSERT_TRUE(s.flush(milliseconds(5000)));
  {
    SqliteConnection db;
    db.open(m_path, SQLITE_OPEN_READWRITE, 2000);
    db.exec(
        "INSERT INTO acks VALUES(0, 'G', 'tcp', 'Old', '127.0.0.1', '', 'refused', 'x', 1, 2, '')");
    // Counted at once: the store sees the change and soon deletes the old one.
    SqliteStatement rows = db.prepare("SELECT count(*) FROM acks");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.integer(0), 3);
  }
  AckStore other(m_path, quickAcks());
  ASSERT_TRUE(other.waitForRead(milliseconds(5000)));
  EXPECT_EQ(in(other), sorted({lasting, brief})) << "the one ended long ago is left out";

  ASSERT_TRUE(waitUntil([&] { return in(s) == std::vector{lasting}; }, milliseconds(5000)));
  ASSERT_TRUE(waitUntil([&] { return in(other) == std::vector{lasting}; }, milliseconds(5000)));
  EXPECT_TRUE(waitUntil([&] { return rowsIn(m_path) == 1; }, milliseconds(5000)));
}

// While another connection holds the file locked an add waits, and does
// not show: it is written once the lock goes. A lock held longer than the
// add may wait gives it up, and the caller is told why.
TEST_F(AckStoreTest, ALockedFileHoldsAnAddBackUntilReleasedOrGivesItUp) {
  AckStoreOptions o = quickAcks();
  o.addWait = milliseconds(60000);
  AckStore s(m_path, o);
  AddOutcomes told(s);
  const Acknowledgement first = itemAck("Mail"), second = groupSilence("G");
  s.add(first);
  ASSERT_TRUE(s.flush(milliseconds(5000)));
  {
    Blocker hold(m_path);
    const std::uint64_t ticket = s.add(second);
    EXPECT_FALSE(s.flush(milliseconds(400)));
    EXPECT_EQ(in(s), std::vector{first}) << "not shown while it is not in the file";
    hold.release();
    ASSERT_TRUE(s.flush(milliseconds(5000)));
    EXPECT_EQ(told.waitFor(ticket), "");
  }
  EXPECT_EQ(in(s), sorted({first, second}));
  EXPECT_EQ(rowsIn(m_path), 2);

  o.addWait = milliseconds(300);
  AckStore brief(m_path, o);
  AddOutcomes briefTold(brief);
  ASSERT_TRUE(brief.waitForRead(milliseconds(5000)));
  Blocker hold(m_path);
  const std::uint64_t ticket = brief.add(itemAck("Web"));
  const auto why = briefTold.waitFor(ticket);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("locked by another program"), std::string::npos) << *why;
  EXPECT_FALSE(brief.flush(milliseconds(100)));
  EXPECT_EQ(in(brief), sorted({first, second}));
  hold.release();
  EXPECT_TRUE(brief.flush(milliseconds(5000))) << "told once";
  EXPECT_EQ(rowsIn(m_path), 2);
}

// A file that another program holds for itself alone is not read as empty:
// the first read waits for it, and says that it is locked.
TEST_F(AckStoreTest, AFileLockedAgainstReadersIsNotReadAsEmpty) {
  const Acknowledgement mail = itemAck("Mail");
  {
    AckStore w(m_path, quickAcks());
    w.add(mail);
    ASSERT_TRUE(w.flush(milliseconds(5000)));
  }
  Blocker hold(m_path, true);
  AckStore s(m_path, quickAcks());
  EXPECT_FALSE(s.waitForRead(milliseconds(500)));
  EXPECT_TRUE(waitUntil([&] { return s.locked(); }, milliseconds(3000)));
  EXPECT_FALSE(s.waitForRead(milliseconds(0)));
  hold.release();
  ASSERT_TRUE(s.waitForRead(milliseconds(5000)));
  EXPECT_EQ(in(s), std::vector{mail});
  EXPECT_TRUE(waitUntil([&] { return !s.locked(); }, milliseconds(3000)));
}

// A file moved aside (as the history store does with a damaged one) or
// removed is noticed: what the new file at the path holds shows, and what
// this store writes goes into it.
TEST_F(AckStoreTest, AReplacedOrRemovedFileIsNoticed) {
  const Acknowledgement mail = itemAck("Mail"), web = itemAck("Web"), quiet = groupSilence("G");
  AckStore s(m_path, quickAcks());
  s.add(mail);
  ASSERT_TRUE(s.flush(milliseconds(5000)));
  ASSERT_EQ(in(s), std::vector{mail});

  const auto writeElsewhere = [&](const Acknowledgement& a) {
    AckStore other(m_path, quickAcks());
    other.add(a);
    ASSERT_TRUE(other.flush(milliseconds(5000)));
  };
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved aside" : "removed");
    for (const char* log : {"", "-wal", "-shm"}) {
      const std::string file = m_path + log;
      if (!fs::exists(file)) continue;
      if (moved) fs::rename(file, m_path + ".damaged" + log);
      else fs::remove(file);
    }
    EXPECT_TRUE(waitUntil([&] { return in(s).empty(); }, milliseconds(3000)));
    writeElsewhere(web);
    EXPECT_TRUE(waitUntil([&] { return in(s) == std::vector{web}; }, milliseconds(3000)));
    s.add(quiet);
    ASSERT_TRUE(s.flush(milliseconds(5000)));
    EXPECT_EQ(rowsIn(m_path), 2);
    EXPECT_EQ(in(s), sorted({web, quiet}));
    s.end(web);
    s.end(quiet);
    ASSERT_TRUE(s.flush(milliseconds(5000)));
  }
  EXPECT_EQ(s.problem(), "");
}

// A file SQLite cannot read counts as no acknowledgements and says why; an
// add is not made (never shown, and the caller is told why) and the file is
// left as it was.
TEST_F(AckStoreTest, AFileThatIsNoDatabaseCountsAsNoneAndSaysWhy) {
  fs::create_directories(fs::path(m_path).parent_path());
  const std::string junk(4096, 'x');
  std::ofstream(m_path, std::ios::binary) << junk;
  AckStore s(m_path, quickAcks());
  ASSERT_TRUE(s.waitForRead(milliseconds(5000)));
  EXPECT_TRUE(s.current()->empty());
  const std::string why = s.problem();
  EXPECT_NE(why.find(m_path), std::string::npos) << why;
  EXPECT_NE(why.find("not a database"), std::string::npos) << why;

  const Acknowledgement mail = itemAck("Mail");
  AddOutcomes told(s);
  const std::uint64_t ticket = s.add(mail);
  EXPECT_FALSE(s.flush(milliseconds(3000)));
  const auto notMade = told.waitFor(ticket);
  ASSERT_TRUE(notMade);
  EXPECT_NE(notMade->find("not a database"), std::string::npos) << *notMade;
  EXPECT_TRUE(s.current()->empty());
  std::ifstream file(m_path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(content, junk);

  // The damaged file goes (as the history store moves one aside): an add is
  // written to a new one, and a store that only reads is well again too.
  AckStore reader(m_path, quickAcks());
  ASSERT_TRUE(waitUntil([&] { return !reader.problem().empty(); }, milliseconds(3000)));
  fs::remove(m_path);
  s.add(mail);
  ASSERT_TRUE(s.flush(milliseconds(5000)));
  EXPECT_EQ(s.problem(), "");
  EXPECT_TRUE(waitUntil([&] { return in(reader) == std::vector{mail}; }, milliseconds(3000)));
  EXPECT_EQ(reader.problem(), "");
}

// An SQLite file of some other program at that path is left as it was: no
// reading or writing adds tables to it or changes its journal.
TEST_F(AckStoreTest, AForeignDatabaseIsLeftAlone) {
  fs::create_directories(fs::path(m_path).parent_path());
  {
    SqliteConnection db;
    db.open(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    db.exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')");
  }
  AckStore s(m_path, quickAcks());
  ASSERT_TRUE(s.waitForRead(milliseconds(5000)));
  EXPECT_TRUE(s.current()->empty());
  s.add(itemAck("Mail"));
  EXPECT_FALSE(s.flush(milliseconds(500)));
  EXPECT_NE(s.problem().find("not a Vexilor history file"), std::string::npos) << s.problem();
  s.stop();
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM sqlite_master"), 1);
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM notes"), 1);
  EXPECT_FALSE(fs::exists(m_path + "-wal"));
}

// A stop with the file locked (and a busy wait longer than the stop's) ends
// within about stopWait.
TEST_F(AckStoreTest, AStopWhileTheFileIsLockedReturnsInTime) {
  AckStoreOptions o = quickAcks();
  o.busyTimeout = milliseconds(20000);
  o.stopWait = milliseconds(300);
  auto s = std::make_unique<AckStore>(m_path, o);
  s->add(itemAck("Mail"));
  ASSERT_TRUE(s->flush(milliseconds(5000)));
  Blocker hold(m_path);
  s->add(itemAck("Web"));
  std::this_thread::sleep_for(milliseconds(150));  // the worker now waits for the lock
  const auto began = std::chrono::steady_clock::now();
  s->stop();
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LT(took.count(), 1500);
  s.reset();
}

// A history file made by the history store has the acknowledgements' table
// from the start, and the history store goes on recording into it; a file
// the acknowledgements made first is one the history store takes as its own.
TEST_F(AckStoreTest, AHistoryFileIsSharedWithTheHistoryStore) {
  HistoryStore history(m_path, 30, quickOptions());
  const HistoryTime t0 = nowMs();
  history.record(at(t0), {seen(itemKey("Mail"), ItemState::Down, "refused")});
  ASSERT_TRUE(history.flush(milliseconds(5000)));
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM sqlite_master WHERE name = 'acks'"), 1);

  AckStore acks(m_path, quickAcks());
  ASSERT_TRUE(acks.waitForRead(milliseconds(5000)));
  EXPECT_TRUE(acks.current()->empty());
  EXPECT_EQ(acks.problem(), "");
  const Acknowledgement mail = itemAck("Mail");
  acks.add(mail);
  ASSERT_TRUE(acks.flush(milliseconds(5000)));
  EXPECT_EQ(rowsIn(m_path), 1);

  history.record(at(t0 + 1000), {seen(itemKey("Mail"), ItemState::Up)});
  ASSERT_TRUE(history.flush(milliseconds(5000)));
  EXPECT_EQ(history.status().state, HistoryStatus::State::Recording) << history.status().message;
  EXPECT_EQ(changeRows(m_path),
            (std::vector<ChangeRow>{{"Mail", "", t0, ItemState::Down, "refused"},
                                    {"Mail", "", t0 + 1000, ItemState::Up, ""}}));
  EXPECT_TRUE(openReader(m_path));

  TempDir other;
  const std::string path = other.path() + "/history.sqlite";
  {
    AckStore first(path, quickAcks());
    first.add(mail);
    ASSERT_TRUE(first.flush(milliseconds(5000)));
  }
  HistoryStore later(path, 30, quickOptions());
  later.record(at(t0), {seen(itemKey("Mail"), ItemState::Down, "refused")});
  ASSERT_TRUE(later.flush(milliseconds(5000)));
  EXPECT_EQ(later.status().state, HistoryStatus::State::Recording) << later.status().message;
  EXPECT_EQ(changeRows(path).size(), 1u);
  EXPECT_EQ(rowsIn(path), 1);
}

}  // namespace
