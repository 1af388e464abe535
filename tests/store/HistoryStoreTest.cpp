// The history store on real SQLite files in a temporary folder: what it
// writes, what it leaves out, pruning, a second store, and a database that
// another connection locks or that is damaged.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/store/HistoryFixture.h"

using namespace vxtest;
using S = ItemState;
using State = HistoryStatus::State;
namespace fs = std::filesystem;

namespace {

// Lines the store wrote to stderr (each starts with "vexilor: ").
int messageLines(const std::string& err) {
  int n = 0;
  for (std::size_t p = err.find("vexilor: "); p != std::string::npos;
       p = err.find("vexilor: ", p + 1))
    ++n;
  return n;
}

// Another connection that holds the write lock of the database.
class Blocker {
 public:
  explicit Blocker(const std::string& path) {
    m_db.open(path, SQLITE_OPEN_READWRITE, 5000);
    m_db.exec("BEGIN EXCLUSIVE");
  }
  void release() {
    if (m_db.isOpen()) m_db.exec("COMMIT");
    m_db.close();
  }
  ~Blocker() { release(); }

 private:
  SqliteConnection m_db;
};

using HistoryStoreTest = HistoryTest;

// One change per change of state (a repeated state, or a key twice in one
// pass, is not one), times as the passes had them, and every item's pass as one
// sample in its minute; ports have changes but no samples. A stop makes
// every key unknown from the last pass.
TEST_F(HistoryStoreTest, RecordsEachChangeOnceAndEveryPassAsASample) {
  HistoryStore store(m_path, 30, quickOptions());
  const HistoryTime t0 = nowMs() / kMinuteMs * kMinuteMs - 10 * kMinuteMs;
  const HistoryKey a = itemKey("A"), a80 = itemKey("A", "80");
  struct Pass {
    S item;
    std::optional<double> ms;
    S port;
  } passes[] = {{S::Up, 0.25, S::Up},
                {S::Up, 20.5, S::Up},
                {S::Down, std::nullopt, S::Up},
                {S::Down, std::nullopt, S::Down},
                {S::Up, 39.25, S::Down}};
  for (int i = 0; i < 5; ++i) {
    const Pass& p = passes[i];
    std::vector<HistoryObservation> pass{
        seen(a, p.item, p.item == S::Down ? "Connection refused" : "", p.ms),
        seen(a80, p.port, p.port == S::Down ? "Port 80 refused" : "")};
    if (i == 1) pass.push_back(seen(a80, S::Down, "the same port again"));
    store.record(at(t0 + i * kSecondMs), pass);
  }
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  EXPECT_EQ(store.status().state, State::Recording);
  EXPECT_EQ(store.status().message, "");
  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                    {"A", "", t0, S::Up, ""},
                                    {"A", "", t0 + 2000, S::Down, "Connection refused"},
                                    {"A", "", t0 + 4000, S::Up, ""},
                                    {"A", "80", t0, S::Up, ""},
                                    {"A", "80", t0 + 3000, S::Down, "Port 80 refused"},
                                }));

  auto reader = openReader(m_path);
  ASSERT_TRUE(reader);
  const auto samples = reader->samples(keyId(*reader, a), t0, t0 + kMinuteMs);
  ASSERT_TRUE(samples && samples->size() == 1u);
  const HistorySamplePoint& p = samples->front();
  EXPECT_EQ(p.from, t0);
  EXPECT_EQ(p.count, 5);
  EXPECT_EQ(p.missing, 2);
  EXPECT_EQ(p.lowMs, 0.25);  // to the microsecond
  EXPECT_EQ(p.highMs, 39.25);
  EXPECT_DOUBLE_EQ(*p.averageMs, 20.0);
  EXPECT_TRUE(reader->samples(keyId(*reader, a80), t0, t0 + kMinuteMs)->empty());

  // While the store runs, the last state lasts until now.
  const auto last = reader->lastChanges(keyId(*reader, a), 10, t0 + 5000);
  ASSERT_TRUE(last && last->size() == 3u);
  EXPECT_TRUE((*last)[0].ongoing);
  EXPECT_EQ((*last)[0].lastedMs, 1000);
  EXPECT_EQ((*last)[1].state, S::Down);
  EXPECT_EQ((*last)[1].reason, "Connection refused");
  EXPECT_EQ((*last)[1].lastedMs, 2000);
  EXPECT_FALSE((*last)[1].ongoing);

  store.stop();
  const auto rows = changeRows(m_path);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[3], (ChangeRow{"A", "", t0 + 4000, S::Unknown, "Vexilor stopped."}));
  EXPECT_EQ(rows[6], (ChangeRow{"A", "80", t0 + 4000, S::Unknown, "Vexilor stopped."}));
}

// A restart finds the same keys; the time it did not run is unknown.
TEST_F(HistoryStoreTest, ARestartContinuesTheSameKeys) {
  const HistoryTime t0 = nowMs() - kHourMs;
  const HistoryKey a = itemKey("A"), b = itemKey("B");
  for (const HistoryTime start : {t0, t0 + kMinuteMs}) {
    HistoryStore store(m_path, 30, quickOptions());
    for (HistoryTime t = start; t <= start + 30 * kSecondMs; t += kSecondMs)
      store.record(at(t),
                   {seen(a, S::Up), start == t0 ? seen(b, S::Down, "refused") : seen(b, S::Up)});
  }
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM keys"), 2);
  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                    {"A", "", t0, S::Up, ""},
                                    {"A", "", t0 + 30000, S::Unknown, "Vexilor stopped."},
                                    {"A", "", t0 + 60000, S::Up, ""},
                                    {"A", "", t0 + 90000, S::Unknown, "Vexilor stopped."},
                                    {"B", "", t0, S::Down, "refused"},
                                    {"B", "", t0 + 30000, S::Unknown, "Vexilor stopped."},
                                    {"B", "", t0 + 60000, S::Up, ""},
                                    {"B", "", t0 + 90000, S::Unknown, "Vexilor stopped."},
                                }));
  auto reader = openReader(m_path);
  ASSERT_TRUE(reader);
  const auto u = reader->uptime(keyId(*reader, a), t0, t0 + 120000);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->upMs, 60000);
  EXPECT_EQ(u->unknownMs, 60000);
  EXPECT_DOUBLE_EQ(*u->percent(), 50.0);
  EXPECT_EQ(reader->changeCount(keyId(*reader, b), t0, t0 + 120000), 3);
}

// A key missing from a pass left the board (a reload, a sensor gone): it is
// unknown from then on, and the same key when it comes back.
TEST_F(HistoryStoreTest, KeysThatLeaveTheBoardAreUnknownUntilTheyComeBack) {
  HistoryStore store(m_path, 30, quickOptions());
  const HistoryTime t0 = nowMs() - kHourMs;
  const HistoryKey a = itemKey("A"), b = itemKey("B");
  store.record(at(t0), {seen(a, S::Up), seen(b, S::Up)});
  store.record(at(t0 + 1000), {seen(a, S::Up)});
  store.record(at(t0 + 2000), {seen(a, S::Up), seen(b, S::Down, "gone")});
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                    {"A", "", t0, S::Up, ""},
                                    {"B", "", t0, S::Up, ""},
                                    {"B", "", t0 + 1000, S::Unknown, "No longer watched."},
                                    {"B", "", t0 + 2000, S::Down, "gone"},
                                }));
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM keys"), 2);
}

// A key that leaves the board in the same batch as its last passes keeps
// those passes' samples: its minute under way is written with its last
// change, not begun again (and never written) after it.
TEST_F(HistoryStoreTest, AKeyThatLeavesKeepsTheSamplesOfItsLastPasses) {
  HistoryStore store(m_path, 30, quickOptions());
  const HistoryTime t0 = nowMs() / kMinuteMs * kMinuteMs - 10 * kMinuteMs;
  const HistoryKey a = itemKey("A"), gone = itemKey("Gone");
  store.record(at(t0), {seen(a, S::Up, "", 1), seen(gone, S::Up, "", 2)});
  store.record(at(t0 + 1000), {seen(a, S::Up, "", 1), seen(gone, S::Up, "", 4)});
  store.record(at(t0 + 2000), {seen(a, S::Up, "", 1)});
  // Written by the writer on its own (a flush would write every minute).
  ASSERT_TRUE(waitUntil([&] {
    try {
      const char* gone = "SELECT count(*) FROM changes WHERE reason = 'No longer watched.'";
      return countRows(m_path, gone) == 1;
    } catch (const SqliteError&) {
      return false;  // not made yet
    }
  }));
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  auto reader = openReader(m_path);
  ASSERT_TRUE(reader);
  const auto points = reader->samples(keyId(*reader, gone), t0, t0 + kMinuteMs);
  ASSERT_TRUE(points && points->size() == 1u);
  EXPECT_EQ(points->front().count, 2);
  EXPECT_DOUBLE_EQ(*points->front().averageMs, 3.0);
}

// Times are recorded as the clock read them and ordered as they came: a
// clock that stepped back during an outage does not shrink it to a moment
// after the last change, and a trip a year ahead pins nothing after it.
// Pruning does not follow the trip: a key gone for 40 days goes, the rest
// stays. A stop is recorded at the last pass, not at the trip.
TEST_F(HistoryStoreTest, TheClockSteppingBackAndForwardIsRecordedAsItRead) {
  const HistoryTime t0 = nowMs();
  std::atomic<HistoryTime> wall{t0};
  HistoryStoreOptions options = quickOptions();
  options.wallClock = [&wall] { return at(wall.load()); };
  options.pruneStepPause = std::chrono::milliseconds(0);
  HistoryStore store(m_path, 30, options);
  const HistoryKey a = itemKey("A"), old = itemKey("Old");
  const HistoryTime back = t0 - kHourMs, ahead = t0 + 400 * kDayMs;
  store.record(at(t0 - 40 * kDayMs), {seen(a, S::Up), seen(old, S::Up)});
  store.record(at(t0 - 40 * kDayMs + 1000), {seen(a, S::Up)});
  store.record(at(t0), {seen(a, S::Down, "refused")});
  store.record(at(back + 10 * kMinuteMs), {seen(a, S::Up)});
  store.record(at(ahead), {seen(a, S::Down, "timed out")});
  store.record(at(back + 20 * kMinuteMs), {seen(a, S::Up)});
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  wall = ahead + kDayMs;
  store.setRetentionDays(30);
  ASSERT_TRUE(waitUntil([&] {
    store.flush(std::chrono::seconds(5));
    return countRows(m_path, "SELECT count(*) FROM keys") == 1;
  }));
  store.flush(std::chrono::seconds(5));
  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                    {"A", "", t0 - 40 * kDayMs, S::Up, ""},
                                    {"A", "", t0, S::Down, "refused"},
                                    {"A", "", back + 10 * kMinuteMs, S::Up, ""},
                                    {"A", "", ahead, S::Down, "timed out"},
                                    {"A", "", back + 20 * kMinuteMs, S::Up, ""},
                                }));
  auto reader = openReader(m_path);
  ASSERT_TRUE(reader);
  const auto last = reader->lastChanges(keyId(*reader, a), 3, back + 30 * kMinuteMs);
  ASSERT_TRUE(last && last->size() == 3u);
  EXPECT_EQ((*last)[0].at, back + 20 * kMinuteMs);
  EXPECT_EQ((*last)[0].lastedMs, 10 * kMinuteMs);
  EXPECT_EQ((*last)[1].at, ahead);
  EXPECT_EQ((*last)[1].lastedMs, 0);
  EXPECT_EQ((*last)[2].state, S::Up);

  store.stop();
  const auto rows = changeRows(m_path);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(),
            (ChangeRow{"A", "", back + 20 * kMinuteMs, S::Unknown, "Vexilor stopped."}));
}

// Old rows go in steps of at most the set number; each key keeps its state
// at the cut, and a key that left the board before the cut goes entirely.
TEST_F(HistoryStoreTest, PruningIsBoundedAndKeepsTheStateAtTheCut) {
  HistoryStoreOptions options = quickOptions();
  options.pruneRowsPerStep = 4;
  // Steps only when the retention is set: one step per look below.
  options.pruneStepPause = std::chrono::hours(1);
  HistoryStore store(m_path, 3650, options);
  const HistoryTime now = nowMs();
  const HistoryKey a = itemKey("A"), b = itemKey("B");
  store.record(at(now - 40 * kDayMs), {seen(a, S::Up, "", 5), seen(b, S::Up, "", 5)});
  for (int d = 39; d >= 36; --d)
    store.record(at(now - d * kDayMs), {seen(a, d % 2 != 0 ? S::Down : S::Up, "", 5)});
  store.record(at(now - kHourMs), {seen(a, S::Down, "refused")});
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));

  // 6 old sample minutes, 5 old changes of A but the last, B's 2 changes and itself.
  const std::string oldRows =
      "SELECT (SELECT count(*) FROM samples) + (SELECT count(*) FROM changes) + "
      "(SELECT count(*) FROM keys)";
  std::vector<std::int64_t> counts{countRows(m_path, oldRows)};
  for (int step = 0; step < 20; ++step) {
    store.setRetentionDays(30);
    // The writer prunes after the write that ends a flush: the second flush
    // ends after that step.
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
    counts.push_back(countRows(m_path, oldRows));
    if (countRows(m_path, "SELECT count(*) FROM keys") == 1 &&
        countRows(m_path, "SELECT count(*) FROM samples") == 1)
      break;
  }
  ASSERT_EQ(countRows(m_path, "SELECT count(*) FROM keys"), 1);
  ASSERT_EQ(countRows(m_path, "SELECT count(*) FROM samples"), 1);
  // Steps of 4 rows (and a key's last rows with it).
  EXPECT_GE(counts.size(), 4u);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i - 1] - counts[i], 4 + 2);

  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                    {"A", "", now - 36 * kDayMs, S::Up, ""},
                                    {"A", "", now - kHourMs, S::Down, "refused"},
                                }));
  auto reader = openReader(m_path);
  ASSERT_TRUE(reader);
  const auto u = reader->uptime(keyId(*reader, a), now - 30 * kDayMs, now);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->upMs, 30 * kDayMs - kHourMs);
}

// Beyond two days, a key's minutes of samples become one row per hour with
// the same counts and sums; the last days keep their minutes.
TEST_F(HistoryStoreTest, OldMinutesOfSamplesAreSummedUpIntoHours) {
  HistoryStoreOptions options = quickOptions();
  options.pruneStepPause = std::chrono::milliseconds(0);
  HistoryStore store(m_path, 30, options);
  const HistoryTime now = nowMs() / kMinuteMs * kMinuteMs;
  const HistoryTime hour = (now - 3 * kDayMs) / kHourMs * kHourMs;
  const HistoryKey a = itemKey("A");
  const std::pair<HistoryTime, std::optional<double>> samples[] = {
      {hour, 10.5},
      {hour + kMinuteMs, 29.5},
      {hour + 30 * kMinuteMs, std::nullopt},
      {hour + 61 * kMinuteMs, 5},
      {now - kHourMs, 7},
      {now - kHourMs + kMinuteMs, 9}};
  for (const auto& [t, ms] : samples) store.record(at(t), {seen(a, S::Up, "", ms)});
  ASSERT_TRUE(waitUntil([&] {
    store.flush(std::chrono::seconds(5));
    return countRows(m_path, "SELECT count(*) FROM samples") == 4;
  }));
  auto reader = openReader(m_path);
  ASSERT_TRUE(reader);
  const auto points = reader->samples(keyId(*reader, a), hour, now);
  ASSERT_TRUE(points && points->size() == 4u);
  const HistorySamplePoint& first = (*points)[0];
  EXPECT_EQ(first.from, hour);
  EXPECT_EQ(first.to, hour + kHourMs);
  EXPECT_EQ(first.count, 3);
  EXPECT_EQ(first.missing, 1);
  EXPECT_EQ(first.lowMs, 10.5);
  EXPECT_EQ(first.highMs, 29.5);
  EXPECT_DOUBLE_EQ(*first.averageMs, 20.0);
  EXPECT_EQ((*points)[1].from, hour + kHourMs);
  EXPECT_EQ((*points)[1].count, 1);
  EXPECT_EQ((*points)[2].to - (*points)[2].from, kMinuteMs);
  EXPECT_EQ((*points)[3].averageMs, 9.0);
  EXPECT_EQ(countRows(m_path, "SELECT sum(n) FROM samples"), 6);
}

// Two programs record at once, each its own board: a key both watch is
// written once per change; a key that leaves one board, or every key of a
// program that stops, becomes unknown only when no other program watches it.
TEST_F(HistoryStoreTest, EveryProgramRecordsAndAStopEndsOnlyWhatNobodyElseWatches) {
  const HistoryTime t0 = nowMs() - kHourMs;
  const HistoryKey a = itemKey("A"), b = itemKey("B"), c = itemKey("C"), d = itemKey("D");
  HistoryStore first(m_path, 30, quickOptions());
  HistoryStore second(m_path, 30, quickOptions());
  first.record(at(t0), {seen(a, S::Up), seen(b, S::Up), seen(d, S::Up)});
  ASSERT_TRUE(first.flush(std::chrono::seconds(10)));
  second.record(at(t0 + 100), {seen(b, S::Up), seen(c, S::Up), seen(d, S::Up)});
  ASSERT_TRUE(second.flush(std::chrono::seconds(10)));
  EXPECT_EQ(second.status().state, State::Recording) << second.status().message;
  first.record(at(t0 + 1000), {seen(a, S::Down, "refused"), seen(b, S::Down, "refused")});
  ASSERT_TRUE(first.flush(std::chrono::seconds(10)));
  second.record(at(t0 + 1100),
                {seen(b, S::Down, "refused"), seen(c, S::Down, "timed out"), seen(d, S::Up)});
  ASSERT_TRUE(second.flush(std::chrono::seconds(10)));
  first.stop();
  second.record(at(t0 + 2100), {seen(b, S::Down, "refused"), seen(c, S::Down, "timed out")});
  second.stop();
  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{
                                    {"A", "", t0, S::Up, ""},
                                    {"A", "", t0 + 1000, S::Down, "refused"},
                                    {"A", "", t0 + 1000, S::Unknown, "Vexilor stopped."},
                                    {"B", "", t0, S::Up, ""},
                                    {"B", "", t0 + 1000, S::Down, "refused"},
                                    {"B", "", t0 + 2100, S::Unknown, "Vexilor stopped."},
                                    {"D", "", t0, S::Up, ""},
                                    {"D", "", t0 + 2100, S::Unknown, "No longer watched."},
                                    {"C", "", t0 + 100, S::Up, ""},
                                    {"C", "", t0 + 1100, S::Down, "timed out"},
                                    {"C", "", t0 + 2100, S::Unknown, "Vexilor stopped."},
                                }));
  EXPECT_EQ(countRows(m_path, "SELECT count(*) FROM watching"), 0);
}

// While another connection holds the database, passes go on; samples are
// dropped once their queue is full, changes are kept and all written after.
TEST_F(HistoryStoreTest, ALockedDatabaseDropsSamplesBeforeChanges) {
  HistoryStoreOptions options = quickOptions();
  options.maxQueuedPasses = 5;
  options.busyTimeout = std::chrono::milliseconds(20);
  HistoryStore store(m_path, 30, options);
  const HistoryTime t0 = nowMs() - kHourMs;
  const HistoryKey a = itemKey("A");
  auto pass = [&](int i) {
    store.record(at(t0 + i * kSecondMs), {seen(a, i % 2 == 0 ? S::Up : S::Down, "", i)});
  };
  pass(0);
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  Blocker blocker(m_path);
  pass(1);
  EXPECT_FALSE(store.flush(std::chrono::milliseconds(300)));  // tried, and found it locked
  for (int i = 2; i < 42; ++i) pass(i);
  blocker.release();
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));

  const auto rows = changeRows(m_path);
  ASSERT_EQ(rows.size(), 42u);
  for (int i = 0; i < 42; ++i) EXPECT_EQ(rows[i].at, t0 + i * kSecondMs);
  const std::int64_t samples = countRows(m_path, "SELECT sum(n) FROM samples");
  EXPECT_GE(samples, 2 + 5);
  EXPECT_LT(samples, 42);
  EXPECT_NE(store.status().message.find("response-time samples are being dropped"),
            std::string::npos);
  EXPECT_EQ(store.status().state, State::Recording);
}

// When even the changes do not fit, a change waits for a pass with room: the
// file ends with the right state and never records one twice.
TEST_F(HistoryStoreTest, ChangesThatDoNotFitGoWithALaterPass) {
  HistoryStoreOptions options = quickOptions();
  options.maxQueuedPasses = 2;
  options.maxQueuedChanges = 4;
  options.busyTimeout = std::chrono::milliseconds(20);
  HistoryStore store(m_path, 30, options);
  const HistoryTime t0 = nowMs() - kHourMs;
  const HistoryKey a = itemKey("A"), b = itemKey("B");
  auto pass = [&](int i, S state) {
    store.record(at(t0 + i * kSecondMs), {seen(a, state), seen(b, S::Up)});
  };
  pass(0, S::Up);
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  Blocker blocker(m_path);
  for (int i = 1; i < 30; ++i) pass(i, i % 3 == 0 ? S::Up : S::Down);
  blocker.release();
  pass(30, S::Down);  // the same state as the pass before
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  pass(31, S::Down);
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));

  std::vector<ChangeRow> rowsOfA;
  for (const auto& r : changeRows(m_path))
    if (r.title == "A") rowsOfA.push_back(r);
  ASSERT_GE(rowsOfA.size(), 2u);
  EXPECT_LT(rowsOfA.size(), 21u);  // some changes had no room
  for (std::size_t i = 1; i < rowsOfA.size(); ++i) {
    EXPECT_NE(rowsOfA[i].state, rowsOfA[i - 1].state) << rowsOfA[i];
    EXPECT_GT(rowsOfA[i].at, rowsOfA[i - 1].at);
  }
  EXPECT_EQ(rowsOfA.back().state, S::Down);
  EXPECT_NE(store.status().message.find("changes of state are being dropped"), std::string::npos);
}

// Locked for longer than the store waits, before or after it opened the
// file: history turns off with one message, and record() goes on returning.
TEST_F(HistoryStoreTest, ADatabaseLockedForLongTurnsHistoryOff) {
  for (const bool beforeOpen : {true, false}) {
    SCOPED_TRACE(beforeOpen ? "locked before the store opens it" : "locked while it records");
    fs::remove_all(m_dir.path() + "/state");
    {
      HistoryStore maker(m_path, 30, quickOptions());
      maker.record(at(nowMs()), {seen(itemKey("A"), S::Up)});
    }
    HistoryStoreOptions options = quickOptions();
    options.busyTimeout = std::chrono::milliseconds(20);
    options.lockedGiveUp = std::chrono::milliseconds(300);
    options.printMessages = true;
    std::optional<Blocker> blocker;
    if (beforeOpen) blocker.emplace(m_path);
    testing::internal::CaptureStderr();
    {
      HistoryStore store(m_path, 30, options);
      if (!beforeOpen) {
        ASSERT_TRUE(waitUntil([&] { return store.status().state == State::Recording; }));
        blocker.emplace(m_path);
      }
      HistoryTime t = nowMs();
      // Passes a little apart, as the check thread makes them.
      EXPECT_TRUE(waitUntil([&] {
        t += 1000;
        store.record(at(t), {seen(itemKey("A"), (t / 1000) % 2 ? S::Up : S::Down)});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return store.status().state == State::Failed;
      }));
      store.record(at(t + 1000), {seen(itemKey("A"), S::Up)});
      EXPECT_NE(store.status().message.find("locked by another program"), std::string::npos)
          << store.status().message;
      EXPECT_FALSE(store.flush(std::chrono::milliseconds(100)));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messageLines(err), 1) << err;
    blocker.reset();
  }
}

// A stop while another connection holds the database waits a bounded time,
// then gives up the last rows and says so.
TEST_F(HistoryStoreTest, AStopWhileTheDatabaseIsLockedEndsAnyway) {
  HistoryStoreOptions options = quickOptions();
  options.busyTimeout = std::chrono::milliseconds(20);
  options.stopWait = std::chrono::milliseconds(400);
  HistoryStore store(m_path, 30, options);
  const HistoryTime t0 = nowMs() - kHourMs;
  store.record(at(t0), {seen(itemKey("A"), S::Up)});
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  Blocker blocker(m_path);
  store.record(at(t0 + 1000), {seen(itemKey("A"), S::Down, "refused")});
  store.stop();
  EXPECT_EQ(store.status().state, State::Off);
  EXPECT_NE(store.status().message.find("The last changes could not be written"), std::string::npos)
      << store.status().message;
  blocker.release();
  EXPECT_EQ(changeRows(m_path), (std::vector<ChangeRow>{{"A", "", t0, S::Up, ""}}));
}

// A file whose first page is garbage is moved aside with its log, and a new
// history begins; one message says where the old file went.
TEST_F(HistoryStoreTest, ADamagedFileIsMovedAsideAndANewOneBegun) {
  {
    HistoryStore store(m_path, 30, quickOptions());
    store.record(at(nowMs()), {seen(itemKey("old"), S::Up)});
  }
  const std::string garbage(4096, '\x5a');
  {
    std::fstream f(m_path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  std::ofstream(m_path + "-wal") << "a stale log";
  std::string error;
  EXPECT_FALSE(HistoryReader::open(m_path, error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;

  HistoryStoreOptions options = quickOptions();
  options.printMessages = true;
  testing::internal::CaptureStderr();
  HistoryStore store(m_path, 30, options);
  store.record(at(nowMs()), {seen(itemKey("new"), S::Up)});
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messageLines(err), 1) << err;

  const HistoryStatus status = store.status();
  EXPECT_EQ(status.state, State::Recording);
  EXPECT_NE(status.message.find("could not be used (file is not a database)"), std::string::npos)
      << status.message;
  std::string moved;
  for (const auto& e : fs::directory_iterator(fs::path(m_path).parent_path())) {
    const std::string name = e.path().filename().string();
    const bool log = name.ends_with("-wal") || name.ends_with("-shm");
    if (name.starts_with("history.sqlite.corrupt-") && !log) moved = e.path().string();
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_NE(status.message.find("moved to " + moved), std::string::npos);
  std::ifstream old(moved, std::ios::binary);
  std::string head(4096, '\0');
  old.read(head.data(), 4096);
  EXPECT_EQ(head, garbage);
  EXPECT_TRUE(fs::exists(moved + "-wal"));
  const auto rows = changeRows(m_path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "new");
}

TEST(HistoryStoreOff, NoDaysNoThreadNoFile) {
  TempDir dir;
  HistoryStore store(dir.path() + "/h.sqlite", 0);
  store.record(SysClock::now(), {seen(itemKey("A"), S::Up)});
  EXPECT_EQ(store.status().state, State::Off);
  EXPECT_EQ(store.status().message, "History is off (HistoryDays=0).");
  EXPECT_FALSE(store.flush(std::chrono::milliseconds(10)));
  EXPECT_FALSE(fs::exists(dir.path() + "/h.sqlite"));
}

}  // namespace
