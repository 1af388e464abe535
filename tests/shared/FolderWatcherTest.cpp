// The folder watcher against real folders in /tmp, with the reports running
// on this test's main thread through a real Qt event loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/FolderWatcher.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using C = FolderWatcher::Change;
using ChangeSet = FolderWatcher::ChangeSet;
using State = FolderWatcher::State;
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
  std::string folder;
  bool onMainThread;
};

FolderWatcher::Handler recorderInto(std::vector<Report>& reports) {
  return [&reports](const std::string& folder) {
    reports.push_back({folder, std::this_thread::get_id() == mainThreadId});
  };
}

class WatcherTest : public ::testing::Test {
 protected:
  vxtest::TempDir dir;
  std::vector<Report> reports;
  FolderWatcher watcher;

  WatcherTest() { watcher.setHandler(recorderInto(reports)); }

  std::string path(const std::string& relative) const { return dir.path() + "/" + relative; }

  // Activates on `folder` and waits until the worker watches it.
  void start(const std::string& folder, ChangeSet changes = {C::FileName}, bool subtree = false) {
    watcher.setFolder(folder);
    ASSERT_EQ(watcher.folder(), folder);
    watcher.setChanges(changes);
    watcher.setWatchSubtree(subtree);
    watcher.setActive(true);
    waitUntilReady();
  }

  void waitUntilReady() {
    ASSERT_NE(watcher.workerSerial(), 0u);
    ASSERT_TRUE(processEventsUntil(
        [&] { return watcher.workerReady() || watcher.state() == State::Failed; }));
    ASSERT_EQ(watcher.state(), State::Watching);
  }

  bool waitForReport() {
    return processEventsUntil([&] { return !reports.empty(); });
  }
};

}  // namespace

TEST(ChangeSet, FilterWordTable) {
  const struct {
    ChangeSet changes;
    std::uint32_t word;
  } cases[] = {
      {{C::FileName}, 0x0001},
      {{C::DirName}, 0x0002},
      {{C::Attributes}, 0x0004},
      {{C::Size}, 0x0008},
      {{C::LastWrite}, 0x0010},
      {{C::Security}, 0x0100},
      {{C::FileName, C::LastWrite}, 0x0011},
      {{}, 0},
      {{C::FileName, C::DirName, C::Attributes, C::Size, C::LastWrite, C::Security}, 0x011F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.bits());
    EXPECT_EQ(changeFilterWord(c.changes), c.word);
  }
  // One byte, bit n for the member with ordinal n; bits 6 and 7 name nothing.
  EXPECT_EQ(ChangeSet({C::Security}).bits(), 0x20);
  EXPECT_EQ(ChangeSet::fromBits(0xFF).bits(), 0x3F);
  EXPECT_EQ(changeFilterWord(ChangeSet::fromBits(0xC0)), 0u);
}

TEST(FolderWatcher, Defaults) {
  FolderWatcher w;
  EXPECT_FALSE(w.isActive());
  EXPECT_FALSE(w.watchSubtree());
  EXPECT_EQ(w.changes(), ChangeSet({C::FileName}));
  EXPECT_EQ(w.folder(), "/etc");
  EXPECT_EQ(w.state(), State::Inactive);
  EXPECT_EQ(w.workerSerial(), 0u);
  // A folder that does not exist keeps the default.
  w.setFolder("/no/such/folder");
  EXPECT_EQ(w.folder(), "/etc");
}

// Creating a file, writing one, and saving the way editors do (a temporary
// file renamed over the old one) each give a report on the main thread, with
// the folder text exactly as set.
TEST(FolderWatcherReports, EachWayOfSavingGivesAReport) {
  const struct {
    const char* name;
    ChangeSet changes;
    std::function<void(const std::string& folder, const std::string& outside)> change;
  } cases[] = {
      {"create",
       {C::FileName},
       [](const std::string& d, const std::string&) { append(d + "new.ini", "x"); }},
      {"write",
       {C::LastWrite},
       [](const std::string& d, const std::string&) { append(d + "Vexilor.ini", "[More]\n"); }},
      {"editor save",
       {C::FileName},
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
    const std::string folder = dir.path() + "/conf/";  // the trailing "/" stays in reports
    dir.write("conf/Vexilor.ini", "[Options]\n");

    std::vector<Report> reports;
    FolderWatcher w;
    w.setFolder(folder);
    w.setChanges(c.changes);
    w.setHandler(recorderInto(reports));
    w.setActive(true);
    ASSERT_TRUE(processEventsUntil([&] { return w.workerReady(); }));

    c.change(folder, dir.path() + "/outside");
    ASSERT_TRUE(processEventsUntil([&] { return !reports.empty(); }));
    for (const auto& r : reports) {
      EXPECT_TRUE(r.onMainThread);
      EXPECT_EQ(r.folder, folder);
    }
    EXPECT_EQ(w.state(), State::Watching);
  }
}

// The set of changes decides which ones count: for each case a change outside
// the set gives no report, then a change inside it gives one.
TEST(FolderWatcherReports, ChangeSetSelectsTheChanges) {
  using Action = std::function<void(const std::string& folder)>;
  const Action createFile = [](const std::string& d) { append(d + "/f.txt", "x"); };
  const Action writeFile = [](const std::string& d) { append(d + "/old.txt", "more"); };
  const Action makeFolder = [](const std::string& d) { fs::create_directory(d + "/newdir"); };
  const Action chmodFile = [](const std::string& d) { ::chmod((d + "/old.txt").c_str(), 0600); };
  const Action createInSub = [](const std::string& d) { append(d + "/sub/f.txt", "x"); };
  const struct {
    const char* name;
    ChangeSet changes;
    bool subtree;
    Action outside, inside;
  } cases[] = {
      {"folder names ignore files", {C::DirName}, false, createFile, makeFolder},
      {"file names ignore folders and writes",
       {C::FileName},
       false,
       [&](const std::string& d) {
         makeFolder(d);
         writeFile(d);
       },
       createFile},
      {"last write ignores names of folders", {C::LastWrite}, false, makeFolder, writeFile},
      {"attributes ignore writes", {C::Attributes}, false, writeFile, chmodFile},
      {"security is the attribute change", {C::Security}, false, writeFile, chmodFile},
      {"size is a write", {C::Size}, false, chmodFile, writeFile},
      {"no subtree ignores sub-folders", {C::FileName}, false, createInSub, createFile},
      {"subtree sees existing sub-folders", {C::FileName}, true, makeFolder, createInSub},
      {"subtree follows new sub-folders",
       {C::FileName},
       true,
       makeFolder,
       [](const std::string& d) { append(d + "/newdir/f.txt", "x"); }},
      {"empty set sees nothing", {}, true, createFile, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::TempDir dir;
    dir.write("old.txt", "old");
    dir.write("sub/keep.txt", "keep");
    std::vector<Report> reports;
    FolderWatcher w;
    w.setFolder(dir.path());
    w.setChanges(c.changes);
    w.setWatchSubtree(c.subtree);
    w.setHandler(recorderInto(reports));
    w.setActive(true);
    ASSERT_TRUE(processEventsUntil([&] { return w.workerReady(); }));

    c.outside(dir.path());
    settle();
    EXPECT_EQ(reports.size(), 0u);
    if (c.inside) {
      c.inside(dir.path());
      EXPECT_TRUE(processEventsUntil([&] { return !reports.empty(); }));
    }
    EXPECT_EQ(w.state(), State::Watching);
  }
}

// Changes that pile up while the main thread is busy arrive as a few
// reports, not as one per change.
TEST_F(WatcherTest, BurstOfChangesGivesFewReports) {
  start(dir.path());
  for (int i = 0; i < 200; ++i) append(path("f" + std::to_string(i)), "x");
  ASSERT_TRUE(waitForReport());
  settle();
  // The first wake-up may see only the first files; the rest wait in the
  // queue while the first report runs and come as one more report.
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 3u);
}

TEST_F(WatcherTest, SameTextKeepsTheWorkerOtherCaseReplacesIt) {
  fs::create_directory(path("conf"));
  fs::create_directory(path("CONF"));
  start(path("conf"));
  const auto first = watcher.workerSerial();

  watcher.setFolder(path("conf"));
  EXPECT_EQ(watcher.workerSerial(), first);

  watcher.setFolder(path("CONF"));
  EXPECT_EQ(watcher.folder(), path("CONF"));
  ASSERT_TRUE(watcher.isActive());
  EXPECT_NE(watcher.workerSerial(), first);
  waitUntilReady();
  append(path("CONF/x"), "x");
  ASSERT_TRUE(waitForReport());
  EXPECT_EQ(reports[0].folder, path("CONF"));
}

TEST_F(WatcherTest, MissingFolderDeactivatesAndKeepsTheOldOne) {
  start(dir.path());
  watcher.setFolder(path("missing"));
  EXPECT_FALSE(watcher.isActive());
  EXPECT_EQ(watcher.state(), State::Inactive);
  EXPECT_EQ(watcher.workerSerial(), 0u);
  EXPECT_EQ(watcher.folder(), dir.path());

  // Active again watches the old folder.
  watcher.setActive(true);
  waitUntilReady();
  append(path("f"), "x");
  ASSERT_TRUE(waitForReport());
  EXPECT_EQ(reports[0].folder, dir.path());
}

TEST_F(WatcherTest, ActivatingTwiceStartsOneWorker) {
  start(dir.path());
  const auto first = watcher.workerSerial();
  watcher.setActive(true);
  EXPECT_EQ(watcher.workerSerial(), first);
}

TEST_F(WatcherTest, ChangeSetAndSubtreeChangesReplaceAnActiveWorkerOnly) {
  // Inactive: the values are only stored.
  watcher.setChanges({C::LastWrite});
  watcher.setWatchSubtree(true);
  EXPECT_EQ(watcher.changes(), ChangeSet({C::LastWrite}));
  EXPECT_TRUE(watcher.watchSubtree());
  EXPECT_FALSE(watcher.isActive());
  EXPECT_EQ(watcher.workerSerial(), 0u);

  dir.write("old.txt", "x");
  dir.write("sub/old.txt", "x");
  start(dir.path(), {C::FileName}, false);
  auto serial = watcher.workerSerial();
  watcher.setChanges({C::FileName});  // unchanged
  watcher.setWatchSubtree(false);     // unchanged
  EXPECT_EQ(watcher.workerSerial(), serial);

  watcher.setChanges({C::LastWrite});
  ASSERT_TRUE(watcher.isActive());
  EXPECT_NE(watcher.workerSerial(), serial);
  serial = watcher.workerSerial();
  // The new worker uses the new set: a write counts now.
  waitUntilReady();
  append(path("old.txt"), "more");
  ASSERT_TRUE(waitForReport());

  watcher.setWatchSubtree(true);
  ASSERT_TRUE(watcher.isActive());
  EXPECT_NE(watcher.workerSerial(), serial);
  // The next one watches the sub-folders too, still for writes.
  waitUntilReady();
  reports.clear();
  append(path("sub/old.txt"), "more");
  EXPECT_TRUE(waitForReport());
}

// A worker keeps the handler it was started with; no handler drops changes.
TEST_F(WatcherTest, HandlerIsTakenAtActivation) {
  int second = 0;
  start(dir.path());
  watcher.setHandler([&](const std::string&) { ++second; });
  append(path("a"), "x");
  ASSERT_TRUE(waitForReport());
  settle(100);
  EXPECT_EQ(second, 0);

  watcher.setActive(false);
  watcher.setActive(true);
  waitUntilReady();
  const auto before = reports.size();
  append(path("b"), "x");
  ASSERT_TRUE(processEventsUntil([&] { return second > 0; }));
  EXPECT_EQ(reports.size(), before);

  watcher.setActive(false);
  watcher.setHandler(nullptr);
  watcher.setActive(true);
  waitUntilReady();
  append(path("c"), "x");
  settle();
  EXPECT_EQ(watcher.state(), State::Watching);
}

// A report that waits for the main thread is dropped by deactivation or
// destruction, which return without waiting for it; a handler may also stop
// its own watcher.
TEST(FolderWatcherStop, NoReportAfterDeactivation) {
  const struct {
    const char* name;
    std::function<void(std::unique_ptr<FolderWatcher>&)> stop;
  } cases[] = {
      {"setActive(false)", [](auto& w) { w->setActive(false); }},
      {"destruction", [](auto& w) { w.reset(); }},
      {"new folder", [](auto& w) { w->setFolder(w->folder() + "/other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::TempDir dir;
    fs::create_directory(dir.path() + "/other");
    int reports = 0;
    auto w = std::make_unique<FolderWatcher>();
    w->setFolder(dir.path());
    w->setHandler([&](const std::string&) { ++reports; });
    w->setActive(true);
    ASSERT_TRUE(processEventsUntil([&] { return w->workerReady(); }));

    append(dir.path() + "/f", "x");
    // No event processing here: the worker posts its report and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.stop(w);
    settle();
    EXPECT_EQ(reports, 0);
  }
}

TEST_F(WatcherTest, HandlerMayStopItsOwnWatcher) {
  watcher.setHandler([&](const std::string& folder) {
    reports.push_back({folder, true});
    watcher.setActive(false);  // joins the worker that waits for this very report
  });
  start(dir.path());
  append(path("f"), "x");
  ASSERT_TRUE(waitForReport());
  EXPECT_FALSE(watcher.isActive());
  append(path("g"), "x");
  settle();
  EXPECT_EQ(reports.size(), 1u);
}

// The handler may also destroy the watcher that reports to it.
TEST(FolderWatcherStop, HandlerMayDestroyItsOwnWatcher) {
  vxtest::TempDir dir;
  int reports = 0;
  auto* w = new FolderWatcher;
  w->setFolder(dir.path());
  w->setHandler([&](const std::string&) {
    ++reports;
    delete w;
    w = nullptr;
  });
  w->setActive(true);
  ASSERT_TRUE(processEventsUntil([&] { return w->workerReady(); }));
  append(dir.path() + "/f", "x");
  ASSERT_TRUE(processEventsUntil([&] { return w == nullptr; }));
  append(dir.path() + "/g", "x");
  settle();
  EXPECT_EQ(reports, 1);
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
    dir.write(std::string(c.folder) + "/Vexilor.ini", "[Options]\n");
    start(folder);

    c.away(folder);
    settle();
    EXPECT_EQ(watcher.state(), State::Watching);
    EXPECT_FALSE(watcher.workerReady());
    if (c.movedTo) {
      reports.clear();
      append(path(c.movedTo) + "/moved.txt", "x");
      settle();
      EXPECT_TRUE(reports.empty()) << "the moved folder is still watched";
    }

    reports.clear();
    c.back(folder);
    ASSERT_TRUE(waitForReport()) << "no report when the folder came back";
    EXPECT_EQ(reports[0].folder, folder);
    ASSERT_TRUE(processEventsUntil([&] { return watcher.workerReady(); }));
    settle();
    reports.clear();
    append(folder + "/new.ini", "x");
    EXPECT_TRUE(waitForReport()) << "changes after the return are not seen";
    EXPECT_EQ(watcher.state(), State::Watching);

    watcher.setActive(false);
    fs::remove_all(path("conf"));
    fs::remove_all(path("conf.old"));
    fs::remove_all(path("a"));
    reports.clear();
  }
}

// Activation on a folder that went away while inactive waits for it too.
TEST_F(WatcherTest, ActivationWaitsForAMissingFolder) {
  fs::create_directory(path("conf"));
  watcher.setFolder(path("conf"));
  fs::remove_all(path("conf"));
  watcher.setActive(true);
  EXPECT_TRUE(watcher.isActive());
  EXPECT_EQ(watcher.state(), State::Watching);
  EXPECT_FALSE(watcher.workerReady());

  fs::create_directory(path("conf"));
  ASSERT_TRUE(waitForReport());
  ASSERT_TRUE(processEventsUntil([&] { return watcher.workerReady(); }));
  settle();
  reports.clear();
  append(path("conf/f"), "x");
  EXPECT_TRUE(waitForReport());
}

// Hundreds of removals and re-creations, with the reports running meanwhile,
// end in a watch that works, with one worker thread and no lost descriptor.
TEST_F(WatcherTest, BurstOfRemovalsEndsInAWorkingWatch) {
  const auto count = [](const char* folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  const std::string folder = path("conf");
  fs::create_directory(folder);
  start(folder);
  const auto fds = count("/proc/self/fd");
  const auto threads = count("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    fs::remove_all(folder);
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    fs::create_directory(folder);
    append(folder + "/Vexilor.ini", "[G]\n");
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(processEventsUntil([&] { return watcher.workerReady(); }));
  settle();
  reports.clear();
  append(folder + "/last.ini", "x");
  EXPECT_TRUE(waitForReport());
  EXPECT_EQ(watcher.state(), State::Watching);
  EXPECT_EQ(count("/proc/self/fd"), fds);
  EXPECT_EQ(count("/proc/self/task"), threads);
}

TEST_F(WatcherTest, HandlerThatRaisesFails) {
  watcher.setHandler([&](const std::string& folder) {
    reports.push_back({folder, true});
    throw std::runtime_error("handler failed");
  });
  start(dir.path());
  append(path("f"), "x");
  ASSERT_TRUE(processEventsUntil([&] { return watcher.state() == State::Failed; }));
  EXPECT_TRUE(watcher.isActive());
  append(path("g"), "x");
  settle();
  EXPECT_EQ(reports.size(), 1u);
}

// Every activation's thread and descriptors are gone after deactivation.
TEST_F(WatcherTest, DeactivationReleasesThreadAndDescriptors) {
  const auto count = [](const char* folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  start(dir.path());
  watcher.setActive(false);
  const auto fds = count("/proc/self/fd");
  const auto threads = count("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    watcher.setActive(true);
    waitUntilReady();
    EXPECT_EQ(count("/proc/self/task"), threads + 1);
    watcher.setActive(false);
  }
  EXPECT_EQ(count("/proc/self/fd"), fds);
  EXPECT_EQ(count("/proc/self/task"), threads);
}
