// The configuration file watcher against real folders in /tmp, with the
// reports running on this test's main thread through a real Qt event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ConfigFileWatcher.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using vxtest::processEventsUntil;

namespace {

// The test's main() runs on the thread that made the QApplication.
const std::thread::id mainThreadId = std::this_thread::get_id();

// Runs the event loop for a while, so that any report on its way arrives.
void settle(int ms = 300) { vxtest::processEventsFor(ms); }

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

struct Report {
  std::string file;  // the file the watcher watched when it reported
  bool onMainThread;
};

void recordInto(ConfigFileWatcher& watcher, std::vector<Report>& reports) {
  QObject::connect(&watcher, &ConfigFileWatcher::changed, &watcher, [&] {
    reports.push_back({watcher.file(), std::this_thread::get_id() == mainThreadId});
  });
}

class WatcherTest : public ::testing::Test {
 protected:
  vxtest::TempDir dir;
  std::vector<Report> reports;
  ConfigFileWatcher watcher;

  WatcherTest() { recordInto(watcher, reports); }

  std::string path(const std::string& relative) const { return dir.path() + "/" + relative; }

  // Watches `file` and waits until its folder is watched.
  void start(const std::string& file) {
    watcher.watch(file);
    ASSERT_EQ(watcher.file(), file);
    ASSERT_TRUE(processEventsUntil([&] { return watcher.isWatchingFolder(); }));
  }

  bool waitForReport() {
    return processEventsUntil([&] { return !reports.empty(); });
  }
};

}  // namespace

// Creating a file, writing the watched one, and saving the way editors do (a
// temporary file renamed over the old one) each give a report on the main
// thread, naming the file as it was set; after a save by rename the new file
// is watched in turn, so that a later write is seen too.
TEST(ConfigFileWatcherReports, EachWayOfSavingGivesAReport) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder, const std::string& outside)> change;
  } cases[] = {
      {"create", [](const std::string& d, const std::string&) { append(d + "new.ini", "x"); }},
      {"write",
       [](const std::string& d, const std::string&) { append(d + "Vexilor.ini", "[More]\n"); }},
      {"editor save",
       [](const std::string& d, const std::string& outside) {
         // The temporary file is written outside the folder: only the rename
         // into it is seen.
         append(outside + "/Vexilor.ini.tmp", "[Saved]\n");
         fs::rename(outside + "/Vexilor.ini.tmp", d + "Vexilor.ini");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::TempDir dir;
    fs::create_directory(dir.path() + "/conf");
    fs::create_directory(dir.path() + "/outside");
    const std::string folder = dir.path() + "/conf/";
    const std::string file = dir.write("conf/Vexilor.ini", "[Options]\n");

    std::vector<Report> reports;
    ConfigFileWatcher w;
    recordInto(w, reports);
    w.watch(file);
    ASSERT_TRUE(processEventsUntil([&] { return w.isWatchingFolder(); }));
    EXPECT_EQ(w.folder(), folder);

    c.change(folder, dir.path() + "/outside");
    ASSERT_TRUE(processEventsUntil([&] { return !reports.empty(); }));
    for (const auto& r : reports) {
      EXPECT_TRUE(r.onMainThread);
      EXPECT_EQ(r.file, file);
    }
    EXPECT_TRUE(w.isWatchingFolder());

    settle();
    reports.clear();
    append(file, "[Later]\n");
    EXPECT_TRUE(processEventsUntil([&] { return !reports.empty(); }))
        << "a write after the change is not seen";
  }
}

// Changes that come in a burst arrive as one report or a few, not one per
// change; changes beside the folder, in the folder above, are no news.
TEST_F(WatcherTest, BurstsComeTogetherAndTheFolderAboveIsNoNews) {
  fs::create_directory(path("conf"));
  start(path("conf/Vexilor.ini"));
  for (int i = 0; i < 200; ++i) append(path("conf/f" + std::to_string(i)), "x");
  ASSERT_TRUE(waitForReport());
  settle();
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 3u);

  reports.clear();
  append(path("beside.txt"), "x");
  fs::create_directory(path("other"));
  settle();
  EXPECT_TRUE(reports.empty());
}

// A report on its way is dropped by stop() and by destruction; the receiver
// of a report may stop or destroy the watcher that sent it.
TEST(ConfigFileWatcherStop, NoReportAfterTheStop) {
  const struct {
    const char* name;
    std::function<void(std::unique_ptr<ConfigFileWatcher>&)> stop;
  } cases[] = {
      {"stop()", [](auto& w) { w->stop(); }},
      {"destruction", [](auto& w) { w.reset(); }},
      {"another file", [](auto& w) { w->watch(w->folder() + "other/Vexilor.ini"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::TempDir dir;
    fs::create_directory(dir.path() + "/other");
    int reports = 0;
    auto w = std::make_unique<ConfigFileWatcher>();
    QObject::connect(w.get(), &ConfigFileWatcher::changed, [&] { ++reports; });
    w->watch(dir.path() + "/Vexilor.ini");
    ASSERT_TRUE(processEventsUntil([&] { return w->isWatchingFolder(); }));

    append(dir.path() + "/Vexilor.ini", "x");
    // Only the platform's notice is taken; the report waits for its time.
    QCoreApplication::processEvents();
    c.stop(w);
    settle();
    EXPECT_EQ(reports, 0);
  }
}

TEST_F(WatcherTest, ReceiverMayStopOrDestroyItsWatcher) {
  QObject::connect(&watcher, &ConfigFileWatcher::changed, &watcher, [&] { watcher.stop(); });
  start(path("Vexilor.ini"));
  append(path("Vexilor.ini"), "x");
  ASSERT_TRUE(waitForReport());
  EXPECT_FALSE(watcher.isActive());
  append(path("Vexilor.ini"), "y");
  settle();
  EXPECT_EQ(reports.size(), 1u);

  int destroyedReports = 0;
  auto* w = new ConfigFileWatcher;
  QObject::connect(w, &ConfigFileWatcher::changed, [&] {
    ++destroyedReports;
    delete w;
    w = nullptr;
  });
  w->watch(path("Vexilor.ini"));
  ASSERT_TRUE(processEventsUntil([&] { return w->isWatchingFolder(); }));
  append(path("Vexilor.ini"), "z");
  ASSERT_TRUE(processEventsUntil([&] { return w == nullptr; }));
  append(path("Vexilor.ini"), "w");
  settle();
  EXPECT_EQ(destroyedReports, 1);
}

// A folder that is removed or moved away is waited for: once a folder of that
// name is there again it is watched, with one report for whatever it holds.
TEST_F(WatcherTest, RemovedOrMovedFolderIsWatchedAgainWhenItComesBack) {
  const struct {
    const char* name;
    const char* folder;
    std::function<void(const std::string&folder)> away, back;
    const char* movedTo;  // a moved folder's new place: no longer watched
  } cases[] = {
      {"removed, made again", "conf", [](const std::string& f) { fs::remove_all(f); },
       [](const std::string& f) { fs::create_directory(f); }, nullptr},
      {"moved away and back", "conf", [](const std::string& f) { fs::rename(f, f + ".old"); },
       [](const std::string& f) { fs::rename(f + ".old", f); }, "conf.old"},
      {"moved away, another made", "conf", [](const std::string& f) { fs::rename(f, f + ".old"); },
       [](const std::string& f) { fs::create_directory(f); }, "conf.old"},
      {"parents removed, made again", "a/b/conf",
       [this](const std::string&) { fs::remove_all(path("a")); },
       [](const std::string& f) { fs::create_directories(f); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(c.folder);
    fs::create_directories(folder);
    const std::string file = dir.write(std::string(c.folder) + "/Vexilor.ini", "[Options]\n");
    start(file);

    c.away(folder);
    settle();
    EXPECT_TRUE(watcher.isActive());
    EXPECT_FALSE(watcher.isWatchingFolder());
    if (c.movedTo) {
      reports.clear();
      append(path(c.movedTo) + "/moved.txt", "x");
      settle();
      EXPECT_TRUE(reports.empty()) << "the moved folder is still watched";
    }

    reports.clear();
    c.back(folder);
    ASSERT_TRUE(waitForReport()) << "no report when the folder came back";
    EXPECT_EQ(reports[0].file, file);
    ASSERT_TRUE(processEventsUntil([&] { return watcher.isWatchingFolder(); }));
    settle();
    reports.clear();
    append(folder + "/new.ini", "x");
    EXPECT_TRUE(waitForReport()) << "changes after the return are not seen";
    EXPECT_TRUE(watcher.isActive());

    watcher.stop();
    fs::remove_all(path("conf"));
    fs::remove_all(path("conf.old"));
    fs::remove_all(path("a"));
    reports.clear();
  }
}

// A folder that does not exist yet (the first run) is waited for, and the
// file made in it afterwards is watched.
TEST_F(WatcherTest, MissingFolderIsWaitedFor) {
  watcher.watch(path("conf/sub/Vexilor.ini"));
  EXPECT_TRUE(watcher.isActive());
  EXPECT_FALSE(watcher.isWatchingFolder());
  settle(100);
  EXPECT_TRUE(reports.empty());

  fs::create_directories(path("conf/sub"));
  ASSERT_TRUE(waitForReport());
  ASSERT_TRUE(processEventsUntil([&] { return watcher.isWatchingFolder(); }));
  dir.write("conf/sub/Vexilor.ini", "[G]\n");
  settle();
  reports.clear();
  append(path("conf/sub/Vexilor.ini"), "more");
  EXPECT_TRUE(waitForReport());
}

// Hundreds of removals and re-creations, with the reports running meanwhile,
// end in a watch that works, with no thread and no descriptor more.
TEST_F(WatcherTest, BurstOfRemovalsEndsInAWorkingWatch) {
  const auto count = [](const char* folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  const std::string folder = path("conf");
  fs::create_directory(folder);
  start(folder + "/Vexilor.ini");
  const auto fds = count("/proc/self/fd");
  const auto threads = count("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    fs::remove_all(folder);
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    fs::create_directory(folder);
    append(folder + "/Vexilor.ini", "[G]\n");
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(processEventsUntil([&] { return watcher.isWatchingFolder(); }));
  settle();
  reports.clear();
  append(folder + "/Vexilor.ini", "x");
  EXPECT_TRUE(waitForReport());
  EXPECT_EQ(count("/proc/self/fd"), fds);
  EXPECT_EQ(count("/proc/self/task"), threads);
}
