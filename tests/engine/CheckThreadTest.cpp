// The check thread: passes, pauses, stop requests, reloads, repaints and
// error reports, against listeners, HTTP servers and files on this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

#include "probe/HttpGet.h"
#include "tests/engine/CheckThreadFixture.h"

using namespace vxtest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Long enough that a wait ended within waitUntil's time was cut short.
constexpr int kLongMs = 60000;

// An item with no host: never probed, so a pass over it only pauses.
WatchItem unprobedItem() { return makeTcpItem("G", "unprobed", "", "80"); }

TEST(CheckThreadStop, AStopDuringAHangingPortLeavesItUnknown) {
  TcpListener silent;
  silent.stopAnswering();
  const ClosedPort closed;
  const std::string c = closed.text();
  WatchList list;
  list.add(makeTcpItem("G", "five", "127.0.0.1",
                       c + "," + c + "," + silent.portText() + "," + c + "," + c));
  CheckThread t;
  t.start(list.items(), checkSettings(kLongMs));
  // The ports are probed side by side: the first refused one is published
  // at once, the others are written as they are known, while the silent one waits.
  ASSERT_TRUE(waitUntil([&] { return statusAt(t, 0)[0] == 'F'; }));
  std::this_thread::sleep_for(milliseconds(50));  // inside the silent port's wait
  t.requestStop();
  EXPECT_TRUE(waitUntil([&] { return t.finished(); }));  // the long wait was cut short
  t.join();
  EXPECT_EQ(statusAt(t, 0), "FF?FF");  // the ports side by side: only the hanging one is not known
  EXPECT_EQ(t.passes(), 0);
}

// Passes back to back (CheckInterval 0 or less) are no stall, nor is a port
// that waits out a long connect time-out: only a wait longer than any step
// may take is.
TEST(CheckThreadStall, OnlyAWaitLongerThanAnyStepIsAStall) {
  TcpListener silent;
  silent.stopAnswering();
  for (const int interval : {0, -60000}) {
    SCOPED_TRACE(interval);
    CheckThread t;
    t.start({makeTcpItem("G", "p", "127.0.0.1", silent.portText())}, checkSettings(30000, interval));
    // Probing has begun: a wait of an hour would be a stall.
    ASSERT_TRUE(waitUntil(
        [&] { return t.stalledSince(steady_clock::now() + std::chrono::hours(1)).has_value(); }));
    const auto now = steady_clock::now();
    EXPECT_FALSE(t.stalledSince(now).has_value());
    // Inside the port's 30 s wait, 20 s on: no stall yet.
    EXPECT_FALSE(t.stalledSince(now + std::chrono::seconds(20)).has_value());
    // Longer than the wait plus a name lookup and slack: a stall.
    EXPECT_TRUE(t.stalledSince(now + std::chrono::seconds(60)).has_value());
    t.requestStop();
    t.join();
  }
}

TEST(CheckThreadStop, StopEndsAHangingHttpProbe) {
  HttpServer http;
  http.stall("/hang");
  http.start();
  WatchList list;
  list.add(makeHttpAliveItem("G", "hang", http.url("/hang")));
  CheckThread t;
  t.start(list.items(), checkSettings(200));
  ASSERT_TRUE(waitUntil([&] { return http.hits("/hang") == 1; }));
  t.requestStop();
  // The fetch's own limit is 10 s; the stop ends it sooner.
  EXPECT_TRUE(waitUntil([&] { return t.finished(); }, milliseconds(kHttpTotalTimeoutMs / 2)));
  t.join();
  EXPECT_EQ(statusAt(t, 0), "?");  // a stopped request says nothing
}

TEST(CheckThreadStop, DestructorStopsAndJoins) {
  // In a pause between passes far longer than the test: the destructor must
  // cut it short and return.
  {
    auto t = std::make_unique<CheckThread>();
    t->start({}, checkSettings(200, kLongMs));
    ASSERT_TRUE(waitUntil([&] { return t->passes() == 1; }));
    const auto before = steady_clock::now();
    t.reset();
    EXPECT_LT(steady_clock::now() - before, milliseconds(kLongMs / 2));
  }
  // Probing without pauses: once the destructor has returned, the thread has
  // ended, so no request reaches the server any more.
  HttpServer http;
  http.serve("/alive", R"({"status":"OK","message":""})");
  http.start();
  auto t = std::make_unique<CheckThread>();
  t->start({makeHttpAliveItem("G", "alive", http.url("/alive"))}, checkSettings(200, 0));
  ASSERT_TRUE(waitUntil([&] { return http.hits("/alive") >= 3; }));
  t.reset();
  // A request that the stop cut off may still reach the server's count.
  std::this_thread::sleep_for(milliseconds(200));
  const int hits = http.hits("/alive");
  std::this_thread::sleep_for(milliseconds(300));  // a hundred passes' worth
  EXPECT_EQ(http.hits("/alive"), hits);
}

TEST(CheckThreadPause, IntervalIsWaitedBetweenPasses) {
  WatchList list;
  list.add(unprobedItem());
  CheckThread t;
  t.setMaxPasses(2);
  const auto t0 = steady_clock::now();  // before the thread starts
  t.start(list.items(), checkSettings(200, 300));
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_GE(msSince(t0), 300);
  EXPECT_EQ(t.passes(), 2);
}

TEST(CheckThreadPause, StopEndsThePause) {
  // The thread then handles the first item of a new pass and ends there, uncounted.
  WatchList list;
  list.add(unprobedItem());
  CheckThread t;
  t.start(list.items(), checkSettings(200, kLongMs));
  ASSERT_TRUE(waitUntil([&] { return t.passes() == 1; }));
  t.requestStop();
  EXPECT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_EQ(t.passes(), 1);
}

TEST(CheckThreadPause, ReloadRequestEndsThePauseAndReloads) {
  TempDir dir;
  const std::string file =
      dir.write("Vexilor.ini", "[Options]\nCheckInterval=60000\n[G]\nServer=Before;:80\n");
  WatchList list;
  const Settings settings = loadConfig(list, file);
  CheckThread t;
  t.start(list.items(), settings);
  ASSERT_TRUE(waitUntil([&] { return t.passes() == 1; }));
  dir.write("Vexilor.ini", "[Options]\nCheckInterval=60000\n[G]\nServer=After;:80\n");
  t.requestReload();
  EXPECT_TRUE(waitUntil([&] { return t.snapshot()->passes == 2; }));
  EXPECT_EQ(t.snapshot()->items[0].title, "After");
  EXPECT_FALSE(t.reloadRequested());
  t.requestStop();
  t.join();
}

TEST(CheckThreadPause, IntervalOfZeroOrLessRemovesThePauseBetweenPasses) {
  for (int interval : {0, -5}) {
    WatchList list;
    for (int i = 0; i < 3; ++i) list.add(unprobedItem());
    CheckThread t;
    t.start(list.items(), checkSettings(200, interval));
    // With the default pause this would take 20 s.
    EXPECT_TRUE(waitUntil([&] { return t.passes() >= 20; })) << interval;
    t.requestStop();
    t.join();
    EXPECT_EQ(statusAt(t, 0), "?");  // an empty host is never probed
  }
}

TEST(CheckThreadPause, EmptyListStillPausesBetweenPasses) {
  // Instead of spinning: at most one pass per least pause, however long the run took.
  CheckThread t;
  const auto t0 = steady_clock::now();  // before the thread starts
  t.start({}, checkSettings(200, 0));
  std::this_thread::sleep_for(milliseconds(300));
  t.requestStop();
  t.join();
  const long long ms = msSince(t0);
  EXPECT_GE(t.passes(), 1);
  // The first pass comes before any pause, and the stop cuts the last one short.
  EXPECT_LE(t.passes(), ms / CheckThread::kEmptyPassPauseMs + 2);
}

TEST(CheckThreadPasses, MaxPassesEndsTheThreadAfterThePassCounter) {
  CheckThread t;
  t.setMaxPasses(3);
  t.start({}, checkSettings(200, 20));
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_EQ(t.passes(), 3);
}

TEST(CheckThreadPublish, EveryProbeKindReachesTheScreen) {
  // A board of HTTP items alone gets snapshots too (here the item turns down).
  DocServer http;
  http.route("/alive", R"({"status":"DOWN"})");
  http.route("/sensors", R"({"sensors":[{"name":"a","status":"OK"}]})");
  http.start();
  for (const WatchItem& item : {makeHttpAliveItem("G", "web", http.url("/alive")),
                                makeSensorSource("G", http.url("/sensors"))}) {
    std::atomic<int> published{0};
    CheckThread t;
    t.setMaxPasses(3);
    t.start({item}, checkSettings(200, 10), [&](BoardSnapshotPtr) { ++published; });
    ASSERT_TRUE(waitUntil([&] { return t.finished(); })) << item.target;
    t.join();
    EXPECT_GE(published.load(), 1) << item.target;
    EXPECT_NE(t.snapshot()->items[0].status, "?") << item.target;
  }
  // Results that do not change the board change no result after the first
  // pass (whose end always publishes: it ends "not checked yet"); later
  // passes publish only their new response times. The last snapshot still
  // counts every pass.
  {
    WatchItem down = makeHttpAliveItem("G", "web", http.url("/sensors"));  // no "status": down
    down.status = "F";
    std::mutex lock;
    std::vector<BoardSnapshotPtr> snapshots;
    CheckThread t;
    t.setMaxPasses(3);
    t.start({down}, checkSettings(1, 10), [&](BoardSnapshotPtr s) {
      std::lock_guard<std::mutex> g(lock);
      snapshots.push_back(std::move(s));
    });
    ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
    t.join();
    // The first result (the time it was first seen) at once, then one at the
    // end of each pass for the times.
    ASSERT_EQ(snapshots.size(), 4u);
    for (std::size_t i = 1; i < snapshots.size(); ++i) {
      EXPECT_TRUE(sameResult(snapshots[i]->items[0], snapshots[0]->items[0]));
      EXPECT_GE(snapshots[i]->items[0].timing.totalMs, 0);
    }
    EXPECT_EQ(t.snapshot()->passes, 3);
  }
  // Nothing probed, nothing written: the first pass's snapshot only.
  std::atomic<int> published{0};
  CheckThread t;
  t.setMaxPasses(5);
  t.start({}, checkSettings(200, 1), [&](BoardSnapshotPtr) { ++published; });
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_EQ(published.load(), 1);
}

// Each row knows since when it is in its state; rows that a source stops
// reporting are forgotten, so sensor names that change with every reply do
// not pile up.
TEST(CheckThreadStates, SinceWhenAndNothingPilesUp) {
  std::atomic<int> replies{0};
  HttpServer http;
  http.get("/sensors", [&](const httplib::Request&, httplib::Response& rs) {
    const int n = ++replies;
    rs.set_content(R"({"sensors":[{"name":"fixed","status":"OK"},{"name":"s)" +
                       std::to_string(n) + R"(","status":"OK"}]})",
                   "application/json");
  });
  http.start();
  CheckThread t;
  t.setMaxPasses(20);
  const auto before = std::chrono::system_clock::now();
  t.start({makeSensorSource("G", http.url("/sensors"))}, checkSettings(200, 1));
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_LE(t.rememberedStates(), 5u) << "the names of earlier replies are kept";
  const auto items = t.snapshot()->items;
  ASSERT_EQ(items.size(), 3u);
  const auto ms = [](std::chrono::system_clock::time_point p) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(p.time_since_epoch()).count();
  };
  EXPECT_GE(items[1].sinceMs, ms(before)) << "the fixed sensor";
  EXPECT_LE(items[1].sinceMs, ms(std::chrono::system_clock::now()));
  EXPECT_GT(items[2].sinceMs, items[1].sinceMs) << "the newest sensor was first seen last";
}

TEST(CheckThreadPublish, HandlerIsReplacedAsOneUnit) {
  // Replies that flip between up and down at every request, with no pause:
  // snapshots come as fast as the throttle lets them while the main thread
  // swaps and clears the handler.
  std::atomic<int> requests{0};
  HttpServer http;
  http.get("/flip", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(++requests % 2 ? R"({"status":"OK"})" : R"({"status":"DOWN"})",
                   "application/json");
  });
  http.start();
  std::vector<WatchItem> items;
  for (int i = 0; i < 3; ++i) items.push_back(makeHttpAliveItem("G", "flip", http.url("/flip")));
  std::atomic<int> calls{0};
  CheckThread t;
  t.start(items, checkSettings(1, 0), [&](BoardSnapshotPtr) { ++calls; });
  ASSERT_TRUE(waitUntil([&] { return calls.load() > 5; }));
  for (int i = 0; i < 200; ++i) {
    auto token = std::make_shared<int>(i);
    t.setPublishHandler([&calls, token](BoardSnapshotPtr) {
      ++calls;
      (void)*token;
    });
    t.setPublishHandler(nullptr);
  }
  const int after = calls.load();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(calls.load(), after);  // a cleared handler is never called again
  t.requestStop();
  t.join();
}

// Writes the configuration file; the items' titles tell versions apart.
std::string writeConfig(const TempDir& dir, const std::string& body,
                        const std::string& options = "CheckInterval=10\n") {
  return dir.write("Vexilor.ini", "[Options]\n" + options + "[G]\n" + body);
}

std::string titles(const std::vector<WatchItem>& items) {
  std::string out;
  for (const auto& s : items) out += s.title + " ";
  return out;
}
std::string titles(const CheckThread& t) { return titles(t.snapshot()->items); }

TEST(CheckThreadReload, ARequestDuringAReloadCausesOneMore) {
  // The first version's include stalls until released, so that the second
  // request falls into the first reload.
  std::mutex lock;
  std::condition_variable cond;
  bool release = false;
  HttpServer http;
  http.get("/include", [&](const httplib::Request&, httplib::Response& rs) {
    std::unique_lock<std::mutex> g(lock);
    cond.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    rs.set_content("Server9=Included;127.0.0.1:", "text/plain");
  });
  http.start();
  TempDir dir;
  WatchList list;
  const Settings settings = loadConfig(list, writeConfig(dir, "Server1=Start;127.0.0.1:\n"));
  ASSERT_EQ(titles(list.items()), "Start ");

  CheckThread t;
  t.start(list.items(), settings);
  writeConfig(dir, "Server1=First;127.0.0.1:\nImport1=" + http.url("/include") + "\n");
  t.requestReload();
  ASSERT_TRUE(waitUntil([&] { return http.hits("/include") == 1; }));
  // The second version also changes the options: they reach the thread.
  writeConfig(dir, "Server1=Second;127.0.0.1:\nServer2=Also;127.0.0.1:\n",
              "CheckInterval=20\nTimeout=321\n");
  t.requestReload();
  {
    std::lock_guard<std::mutex> g(lock);
    release = true;
  }
  cond.notify_all();
  EXPECT_TRUE(waitUntil([&] { return titles(t) == "Second Also "; }));
  EXPECT_TRUE(waitUntil([&] { return t.settings().timeout == 321; }));
  EXPECT_EQ(t.settings().checkInterval, 20);
  EXPECT_FALSE(t.reloadRequested());
  t.requestStop();
  t.join();
  EXPECT_EQ(t.connectTimeout(), 321);  // the probes use it too
}

TEST(CheckThreadReload, FailedReloadKeepsTheListAndTheThreadAndIsReported) {
  TempDir dir;
  const std::string file = writeConfig(dir, "Server1=Kept;127.0.0.1:\n");
  WatchList list;
  const Settings settings = loadConfig(list, file);

  std::mutex lock;
  std::vector<std::shared_ptr<ProbeErrorReport>> reports;
  CheckThread t;
  t.setReportHandler([&](std::shared_ptr<ProbeErrorReport> r) {
    std::lock_guard<std::mutex> g(lock);
    reports.push_back(std::move(r));  // never acknowledged: the thread must not wait
  });
  t.start(list.items(), settings);
  // The file becomes a folder: it cannot be read.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  t.requestReload();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return !reports.empty();
  }));
  const long long passes = t.passes();
  EXPECT_TRUE(waitUntil([&] { return t.passes() > passes + 2; }));  // still running
  EXPECT_EQ(titles(t), "Kept ");
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(reports[0]->kind(), ProbeErrorReport::Kind::ReloadError);
    EXPECT_FALSE(reports[0]->holdsThread());
    EXPECT_EQ(reports[0]->text(),
              "EConfigError error raised, with message : The configuration file \"" + file +
                  "\" cannot be read: it is a folder.");
  }
  // The next change reloads again.
  std::filesystem::remove(file);
  writeConfig(dir, "Server1=Mended;127.0.0.1:\n");
  t.requestReload();
  EXPECT_TRUE(waitUntil([&] { return titles(t) == "Mended "; }));
  t.requestStop();
  t.join();
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    m_http.route("/bad", "<html>no json</html>");
    m_http.route("/good", R"({"status":"OK"})");
    m_http.start();
    m_list.add(makeHttpAliveItem("G", "bad", m_http.url("/bad")));
    m_list.add(makeHttpAliveItem("G", "good", m_http.url("/good")));
    m_thread.setDiagnosticMode(true);
    m_thread.setReportHandler([this](std::shared_ptr<ProbeErrorReport> r) {
      std::lock_guard<std::mutex> g(m_lock);
      m_reports.push_back(std::move(r));
    });
  }
  std::shared_ptr<ProbeErrorReport> first() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_reports.empty() ? nullptr : m_reports[0];
  }
  DocServer m_http;
  WatchList m_list;
  std::mutex m_lock;
  std::vector<std::shared_ptr<ProbeErrorReport>> m_reports;
  CheckThread m_thread;  // last: stopped before the list and the server go
};

TEST_F(Diagnostics, AProbeErrorHoldsNewProbesUntilAcknowledged) {
  m_thread.start(m_list.items(), checkSettings(200));
  ASSERT_TRUE(waitUntil([&] { return first() != nullptr; }));
  auto r = first();
  EXPECT_EQ(r->kind(), ProbeErrorReport::Kind::ProbeError);
  EXPECT_TRUE(r->holdsThread());
  EXPECT_EQ(r->text().rfind("EJsonError error raised, with message : The reply from " +
                                m_http.url("/bad") + " was not accepted: reply is not JSON.",
                            0),
            0u)
      << r->text();
  // Both may have been asked side by side: a request still on its way ends
  // first. Then neither is asked again while the report is on screen, though
  // the interval (200 ms) passes.
  std::this_thread::sleep_for(milliseconds(300));
  const int asked = m_http.hits("/good");
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(m_http.hits("/good"), asked);  // held
  r->acknowledge();
  // The bad item may be asked first again and raise a new report before the
  // good one starts: each report that follows is acknowledged too.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& each : m_reports) each->acknowledge();
    return m_http.hits("/good") > asked;
  }));
  EXPECT_FALSE(r->abandoned());
}

TEST_F(Diagnostics, AStopEndsTheWaitForAnAcknowledgement) {
  m_thread.start(m_list.items(), checkSettings(200));
  ASSERT_TRUE(waitUntil([&] { return first() != nullptr; }));
  m_thread.requestStop();
  EXPECT_TRUE(waitUntil([&] { return m_thread.finished(); }));
  m_thread.join();
  EXPECT_TRUE(first()->abandoned());
  EXPECT_FALSE(first()->acknowledged());
}

TEST_F(Diagnostics, OffMeansSilent) {
  m_thread.setDiagnosticMode(false);
  m_thread.setMaxPasses(1);
  m_thread.start(m_list.items(), checkSettings(200));
  ASSERT_TRUE(waitUntil([&] { return m_thread.finished(); }));
  m_thread.join();
  EXPECT_EQ(first(), nullptr);
  EXPECT_EQ(m_http.hits("/good"), 1);
}

}  // namespace
