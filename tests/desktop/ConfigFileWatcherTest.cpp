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

// Making the file, writing it, saving it the way editors do (a temporary
// file renamed over the old one) and removing it each give a report on the
// main thread, naming the file as it was set; after a save by rename the new
// file is watched in turn, so that a later write is seen too.
TEST(ConfigFileWatcherReports, EachWayOfSavingGivesAReport) {
  const struct {
    const char* name;
    bool fileAtStart;
    std::function<void(const std::string& folder, const std::string& outside)> change;
  } cases[] = {
      {"create", false,
       [](const std::string& d, const std::string&) { append(d + "Vexilor.ini", "[G]\n"); }},
      {"write", true,
       [](const std::string& d, const std::string&) { append(d + "Vexilor.ini", "[More]\n"); }},
      {"editor save", true,
       [](const std::string& d, const std::string& outside) {
         // The temporary file is written outside the folder: only the rename
         // into it is seen.
         append(outside + "/Vexilor.ini.tmp", "[Saved]\n");
         fs::rename(outside + "/Vexilor.ini.tmp", d + "Vexilor.ini");
       }},
      {"remove", true, [](const std::string& d, const std::string&) { fs::remove(d + "Vexilor.ini"); }},
      {"permissions changed", true,
       [](const std::string& d, const std::string&) {
         fs::permissions(d + "Vexilor.ini", fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::TempDir dir;
    fs::create_directory(dir.path() + "/conf");
    fs::create_directory(dir.path() + "/outside");
    const std::string folder = dir.path() + "/conf/";
    const std::string file = folder + "Vexilor.ini";
    if (c.fileAtStart) dir.write("conf/Vexilor.ini", "[Options]\n");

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

// Only the file counts: logs, swap files and reports written, renamed and
// removed beside it, folders made there, and anything in the folder above
// are no news. A burst of writes to the file arrives as one report or a few,
// not one per write.
TEST_F(WatcherTest, OtherFilesAreNoNewsAndBurstsComeTogether) {
  fs::create_directory(path("conf"));
  const std::string file = dir.write("conf/Vexilor.ini", "[G]\n");
  start(file);
  for (int i = 0; i < 20; ++i) append(path("conf/vexilor.log"), "line\n");
  append(path("conf/.Vexilor.ini.swp"), "x");
  fs::remove(path("conf/.Vexilor.ini.swp"));
  append(path("conf/vexilor.prom.tmp"), "vexilor_up 1\n");
  fs::rename(path("conf/vexilor.prom.tmp"), path("conf/vexilor.prom"));
  fs::create_directory(path("conf/sub"));
  append(path("beside.txt"), "x");
  fs::create_directory(path("other"));
  settle();
  EXPECT_TRUE(reports.empty()) << reports.size() << " reports for other files";

  for (int i = 0; i < 200; ++i) append(file, "x");
  ASSERT_TRUE(waitForReport());
  settle();
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 3u);
}

// A configuration that is a symbolic link is followed, over several links,
// absolute and relative: writes and saves of the target, and a link pointed
// elsewhere, are changes; the old target is no news once the link has moved.
// A link that loops is a file that is not there.
TEST_F(WatcherTest, LinksAreFollowedToTheirTarget) {
  for (const char* folder : {"conf", "hop", "real"}) fs::create_directory(path(folder));
  const std::string target = dir.write("real/target.ini", "[G]\n");
  const std::string other = dir.write("real/other.ini", "[H]\n");
  fs::create_symlink(path("hop/mid.ini"), path("conf/Vexilor.ini"));  // absolute
  fs::create_symlink("../real/target.ini", path("hop/mid.ini"));      // relative
  start(path("conf/Vexilor.ini"));

  const auto expectReport = [&](const char* what, const std::function<void()>& change) {
    SCOPED_TRACE(what);
    settle();
    reports.clear();
    change();
    EXPECT_TRUE(waitForReport());
  };
  expectReport("target written", [&] { append(target, "more\n"); });
  expectReport("target saved by rename", [&] {
    append(path("real/target.tmp"), "[Saved]\n");
    fs::rename(path("real/target.tmp"), target);
  });
  expectReport("target written after the save", [&] { append(target, "again\n"); });

  settle();
  reports.clear();
  append(path("real/unrelated.log"), "x");
  settle();
  EXPECT_TRUE(reports.empty()) << "another file beside the target";

  expectReport("link pointed elsewhere", [&] {
    fs::create_symlink("../real/other.ini", path("hop/mid.new"));
    fs::rename(path("hop/mid.new"), path("hop/mid.ini"));
  });
  expectReport("new target written", [&] { append(other, "more\n"); });
  settle();
  reports.clear();
  append(target, "old target\n");
  settle();
  EXPECT_TRUE(reports.empty()) << "the old target is still followed";

  expectReport("a loop", [&] {
    fs::remove(path("hop/mid.ini"));
    fs::create_symlink(path("hop/mid.ini"), path("hop/mid.ini"));
  });
  expectReport("the loop replaced by a file", [&] {
    fs::remove(path("conf/Vexilor.ini"));
    dir.write("conf/Vexilor.ini", "[G]\n");
  });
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
// name is there again it is watched. The file going with it is a change, and
// so is the file coming back with it; an empty folder coming back is none.
TEST_F(WatcherTest, RemovedOrMovedFolderIsWatchedAgainWhenItComesBack) {
  const struct {
    const char* name;
    const char* folder;
    std::function<void(const std::string&folder)> away, back;
    const char* movedTo;  // a moved folder's new place: no longer watched
    bool backWithTheFile;
  } cases[] = {
      {"removed, made again", "conf", [](const std::string& f) { fs::remove_all(f); },
       [](const std::string& f) { fs::create_directory(f); }, nullptr, false},
      {"moved away and back", "conf", [](const std::string& f) { fs::rename(f, f + ".old"); },
       [](const std::string& f) { fs::rename(f + ".old", f); }, "conf.old", true},
      {"moved away, another made", "conf", [](const std::string& f) { fs::rename(f, f + ".old"); },
       [](const std::string& f) { fs::create_directory(f); }, "conf.old", false},
      {"parents removed, made again", "a/b/conf",
       [this](const std::string&) { fs::remove_all(path("a")); },
       [](const std::string& f) { fs::create_directories(f); }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(c.folder);
    fs::create_directories(folder);
    const std::string file = dir.write(std::string(c.folder) + "/Vexilor.ini", "[Options]\n");
    start(file);

    c.away(folder);
    ASSERT_TRUE(waitForReport()) << "no report when the file went with its folder";
    settle();
    EXPECT_TRUE(watcher.isActive());
    EXPECT_FALSE(watcher.isWatchingFolder());
    if (c.movedTo) {
      reports.clear();
      append(path(c.movedTo) + "/Vexilor.ini", "x");
      settle();
      EXPECT_TRUE(reports.empty()) << "the moved folder is still watched";
    }

    reports.clear();
    c.back(folder);
    ASSERT_TRUE(processEventsUntil([&] { return watcher.isWatchingFolder(); }));
    if (c.backWithTheFile) {
      ASSERT_TRUE(waitForReport()) << "no report when the file came back";
      EXPECT_EQ(reports[0].file, file);
    } else {
      settle();
      EXPECT_TRUE(reports.empty()) << "an empty folder came back";
      append(file, "[G]\n");
      EXPECT_TRUE(waitForReport()) << "the file made in the folder that came back is not seen";
    }
    settle();
    reports.clear();
    append(file, "x");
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
// file made in it afterwards is a change and is watched.
TEST_F(WatcherTest, MissingFolderIsWaitedFor) {
  watcher.watch(path("conf/sub/Vexilor.ini"));
  EXPECT_TRUE(watcher.isActive());
  EXPECT_FALSE(watcher.isWatchingFolder());
  settle(100);
  EXPECT_TRUE(reports.empty());

  fs::create_directories(path("conf/sub"));
  ASSERT_TRUE(processEventsUntil([&] { return watcher.isWatchingFolder(); }));
  settle();
  EXPECT_TRUE(reports.empty()) << "the folder holds no file yet";
  dir.write("conf/sub/Vexilor.ini", "[G]\n");
  ASSERT_TRUE(waitForReport());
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
