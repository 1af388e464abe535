// The folder watcher against real folders in /tmp, with the reports running
// on this test's main thread through a real Qt event loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/NFileWatcher.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using F = TFileSysNotify;

namespace {

std::thread::id MainThreadId;

// Runs the event loop until `done` holds; false after 10 s without it.
bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the event loop for a while, so that any report on its way arrives.
void Settle(int ms = 300) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

struct TReport {
  TFileWaitThread* Sender;
  std::string Directory;
  bool OnMainThread;
};

class WatcherTest : public ::testing::Test {
 protected:
  vxtest::TTempDir Dir;
  std::vector<TReport> Reports;
  TNFileWatcher W;

  std::string Path(const std::string& relative) const { return Dir.Path() + "/" + relative; }

  TFileSysChange Recorder() {
    return [this](TFileWaitThread* sender, const std::string& directory) {
      Reports.push_back({sender, directory, std::this_thread::get_id() == MainThreadId});
    };
  }

  // Activates on `folder` and waits until the worker watches it.
  void Start(const std::string& folder, TNotifyFilter filter = {F::FILE_NAME},
             bool subtree = false) {
    W.SetMonitoredDirectory(folder);
    ASSERT_EQ(W.MonitoredDirectory(), folder);
    W.SetNotifyFilter(filter);
    W.SetWatchSubtree(subtree);
    if (!W.OnFileSysChange()) W.SetOnFileSysChange(Recorder());
    W.SetActive(true);
    WaitUntilReady();
  }

  void WaitUntilReady() {
    ASSERT_NE(W.WaitThread(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return W.WaitThread()->Ready() || W.WaitThread()->Finished(); }));
    ASSERT_EQ(W.State(), TWatcherState::wsWatching);
  }

  bool WaitForReport() {
    return WaitFor([&] { return !Reports.empty(); });
  }
};

}  // namespace

TEST(NotifyFilter, FilterWordTable) {
  const struct {
    TNotifyFilter Filter;
    std::uint32_t Word;
  } cases[] = {
      {{F::FILE_NAME}, 0x0001},
      {{F::DIR_NAME}, 0x0002},
      {{F::ATTRIBUTES}, 0x0004},
      {{F::SIZE}, 0x0008},
      {{F::LAST_WRITE}, 0x0010},
      {{F::SECURITY}, 0x0100},
      {{F::FILE_NAME, F::LAST_WRITE}, 0x0011},
      {{}, 0},
      {{F::FILE_NAME, F::DIR_NAME, F::ATTRIBUTES, F::SIZE, F::LAST_WRITE, F::SECURITY}, 0x011F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Filter.Bits());
    EXPECT_EQ(NotifyFilterWord(c.Filter), c.Word);
  }
  // One byte, bit n for the member with ordinal n; bits 6 and 7 name nothing.
  EXPECT_EQ(TNotifyFilter({F::SECURITY}).Bits(), 0x20);
  EXPECT_EQ(TNotifyFilter::FromBits(0xFF).Bits(), 0x3F);
  EXPECT_EQ(NotifyFilterWord(TNotifyFilter::FromBits(0xC0)), 0u);
}

TEST(NFileWatcher, Defaults) {
  TNFileWatcher w;
  EXPECT_FALSE(w.Active());
  EXPECT_FALSE(w.WatchSubtree());
  EXPECT_EQ(w.NotifyFilter(), TNotifyFilter({F::FILE_NAME}));
  EXPECT_EQ(w.MonitoredDirectory(), "/etc");
  EXPECT_EQ(w.State(), TWatcherState::wsInactive);
  EXPECT_EQ(w.WaitThread(), nullptr);
  // A folder that does not exist keeps the default.
  w.SetMonitoredDirectory("/no/such/folder");
  EXPECT_EQ(w.MonitoredDirectory(), "/etc");
}

// Creating a file, writing one, and saving the way editors do (a temporary
// file renamed over the old one) each give a report on the main thread, with
// the worker as Sender and the folder text exactly as set.
TEST(NFileWatcherReports, EachWayOfSavingGivesAReport) {
  const struct {
    const char* Name;
    TNotifyFilter Filter;
    std::function<void(const std::string& folder, const std::string& outside)> Change;
  } cases[] = {
      {"create",
       {F::FILE_NAME},
       [](const std::string& d, const std::string&) { Append(d + "new.ini", "x"); }},
      {"write",
       {F::LAST_WRITE},
       [](const std::string& d, const std::string&) { Append(d + "Vexilor.ini", "[More]\n"); }},
      {"editor save",
       {F::FILE_NAME},
       [](const std::string& d, const std::string& outside) {
         // The temporary file is written outside the folder: only the rename
         // into it is seen.
         Append(outside + "/Vexilor.ini.tmp", "[Saved]\n");
         fs::rename(outside + "/Vexilor.ini.tmp", d + "Vexilor.ini");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vxtest::TTempDir dir;
    fs::create_directory(dir.Path() + "/conf");
    fs::create_directory(dir.Path() + "/outside");
    const std::string folder = dir.Path() + "/conf/";  // the trailing "/" stays in reports
    dir.Write("conf/Vexilor.ini", "[Options]\n");

    std::vector<TReport> reports;
    TNFileWatcher w;
    w.SetMonitoredDirectory(folder);
    w.SetNotifyFilter(c.Filter);
    w.SetOnFileSysChange([&](TFileWaitThread* s, const std::string& d) {
      reports.push_back({s, d, std::this_thread::get_id() == MainThreadId});
    });
    w.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return w.WaitThread()->Ready(); }));

    c.Change(folder, dir.Path() + "/outside");
    ASSERT_TRUE(WaitFor([&] { return !reports.empty(); }));
    for (const auto& r : reports) {
      EXPECT_TRUE(r.OnMainThread);
      EXPECT_EQ(r.Sender, w.WaitThread());
      EXPECT_EQ(r.Directory, folder);
    }
    EXPECT_EQ(w.State(), TWatcherState::wsWatching);
  }
}

// The filter decides which changes count: for each case a change outside the
// filter gives no report, then a change inside it gives one.
TEST(NFileWatcherReports, FilterSelectsTheChanges) {
  using TChange = std::function<void(const std::string& folder)>;
  const TChange createFile = [](const std::string& d) { Append(d + "/f.txt", "x"); };
  const TChange writeFile = [](const std::string& d) { Append(d + "/old.txt", "more"); };
  const TChange makeFolder = [](const std::string& d) { fs::create_directory(d + "/newdir"); };
  const TChange chmodFile = [](const std::string& d) { ::chmod((d + "/old.txt").c_str(), 0600); };
  const TChange createInSub = [](const std::string& d) { Append(d + "/sub/f.txt", "x"); };
  const struct {
    const char* Name;
    TNotifyFilter Filter;
    bool Subtree;
    TChange Outside, Inside;
  } cases[] = {
      {"folder names ignore files", {F::DIR_NAME}, false, createFile, makeFolder},
      {"file names ignore folders and writes",
       {F::FILE_NAME},
       false,
       [&](const std::string& d) {
         makeFolder(d);
         writeFile(d);
       },
       createFile},
      {"last write ignores names of folders", {F::LAST_WRITE}, false, makeFolder, writeFile},
      {"attributes ignore writes", {F::ATTRIBUTES}, false, writeFile, chmodFile},
      {"security is the attribute change", {F::SECURITY}, false, writeFile, chmodFile},
      {"size is a write", {F::SIZE}, false, chmodFile, writeFile},
      {"no subtree ignores sub-folders", {F::FILE_NAME}, false, createInSub, createFile},
      {"subtree sees existing sub-folders", {F::FILE_NAME}, true, makeFolder, createInSub},
      {"subtree follows new sub-folders",
       {F::FILE_NAME},
       true,
       makeFolder,
       [](const std::string& d) { Append(d + "/newdir/f.txt", "x"); }},
      {"empty filter sees nothing", {}, true, createFile, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vxtest::TTempDir dir;
    dir.Write("old.txt", "old");
    dir.Write("sub/keep.txt", "keep");
    std::vector<TReport> reports;
    TNFileWatcher w;
    w.SetMonitoredDirectory(dir.Path());
    w.SetNotifyFilter(c.Filter);
    w.SetWatchSubtree(c.Subtree);
    w.SetOnFileSysChange([&](TFileWaitThread* s, const std::string& d) {
      reports.push_back({s, d, std::this_thread::get_id() == MainThreadId});
    });
    w.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return w.WaitThread()->Ready(); }));

    c.Outside(dir.Path());
    Settle();
    EXPECT_EQ(reports.size(), 0u);
    if (c.Inside) {
      c.Inside(dir.Path());
      EXPECT_TRUE(WaitFor([&] { return !reports.empty(); }));
    }
    EXPECT_EQ(w.State(), TWatcherState::wsWatching);
  }
}

// Changes that pile up while the main thread is busy arrive as a few
// reports, not as one per change.
TEST_F(WatcherTest, BurstOfChangesGivesFewReports) {
  Start(Dir.Path());
  for (int i = 0; i < 200; ++i) Append(Path("f" + std::to_string(i)), "x");
  ASSERT_TRUE(WaitForReport());
  Settle();
  // The first wake-up may see only the first files; the rest wait in the
  // queue while the first report runs and come as one more report.
  EXPECT_GE(Reports.size(), 1u);
  EXPECT_LE(Reports.size(), 3u);
}

TEST_F(WatcherTest, SameTextKeepsTheWorkerOtherCaseReplacesIt) {
  fs::create_directory(Path("conf"));
  fs::create_directory(Path("CONF"));
  Start(Path("conf"));
  const auto first = W.WaitThread()->Serial();

  W.SetMonitoredDirectory(Path("conf"));
  EXPECT_EQ(W.WaitThread()->Serial(), first);

  W.SetMonitoredDirectory(Path("CONF"));
  EXPECT_EQ(W.MonitoredDirectory(), Path("CONF"));
  ASSERT_TRUE(W.Active());
  EXPECT_NE(W.WaitThread()->Serial(), first);
  WaitUntilReady();
  Append(Path("CONF/x"), "x");
  ASSERT_TRUE(WaitForReport());
  EXPECT_EQ(Reports[0].Directory, Path("CONF"));
}

TEST_F(WatcherTest, MissingFolderDeactivatesAndKeepsTheOldOne) {
  Start(Dir.Path());
  W.SetMonitoredDirectory(Path("missing"));
  EXPECT_FALSE(W.Active());
  EXPECT_EQ(W.State(), TWatcherState::wsInactive);
  EXPECT_EQ(W.WaitThread(), nullptr);
  EXPECT_EQ(W.MonitoredDirectory(), Dir.Path());

  // Active again watches the old folder.
  W.SetActive(true);
  WaitUntilReady();
  Append(Path("f"), "x");
  ASSERT_TRUE(WaitForReport());
  EXPECT_EQ(Reports[0].Directory, Dir.Path());
}

TEST_F(WatcherTest, ActivatingTwiceStartsOneWorker) {
  Start(Dir.Path());
  const auto first = W.WaitThread()->Serial();
  W.SetActive(true);
  EXPECT_EQ(W.WaitThread()->Serial(), first);
}

TEST_F(WatcherTest, FilterAndSubtreeChangesReplaceAnActiveWorkerOnly) {
  // Inactive: the values are only stored.
  W.SetNotifyFilter({F::LAST_WRITE});
  W.SetWatchSubtree(true);
  EXPECT_EQ(W.NotifyFilter(), TNotifyFilter({F::LAST_WRITE}));
  EXPECT_TRUE(W.WatchSubtree());
  EXPECT_FALSE(W.Active());
  EXPECT_EQ(W.WaitThread(), nullptr);

  Dir.Write("old.txt", "x");
  Start(Dir.Path(), {F::FILE_NAME}, false);
  auto serial = W.WaitThread()->Serial();
  W.SetNotifyFilter({F::FILE_NAME});  // unchanged
  W.SetWatchSubtree(false);           // unchanged
  EXPECT_EQ(W.WaitThread()->Serial(), serial);

  W.SetNotifyFilter({F::LAST_WRITE});
  ASSERT_TRUE(W.Active());
  EXPECT_NE(W.WaitThread()->Serial(), serial);
  EXPECT_EQ(W.WaitThread()->NotifyFilter(), 0x0010u);
  serial = W.WaitThread()->Serial();

  W.SetWatchSubtree(true);
  ASSERT_TRUE(W.Active());
  EXPECT_NE(W.WaitThread()->Serial(), serial);
  EXPECT_TRUE(W.WaitThread()->WatchSubtree());

  // The new worker uses the new filter: a write counts now.
  WaitUntilReady();
  Append(Path("old.txt"), "more");
  EXPECT_TRUE(WaitForReport());
}

// A worker keeps the handler it was started with; no handler drops changes.
TEST_F(WatcherTest, HandlerIsTakenAtActivation) {
  int second = 0;
  Start(Dir.Path());
  W.SetOnFileSysChange([&](TFileWaitThread*, const std::string&) { ++second; });
  Append(Path("a"), "x");
  ASSERT_TRUE(WaitForReport());
  Settle(100);
  EXPECT_EQ(second, 0);

  W.SetActive(false);
  W.SetActive(true);
  WaitUntilReady();
  const auto before = Reports.size();
  Append(Path("b"), "x");
  ASSERT_TRUE(WaitFor([&] { return second > 0; }));
  EXPECT_EQ(Reports.size(), before);

  W.SetActive(false);
  W.SetOnFileSysChange(nullptr);
  W.SetActive(true);
  WaitUntilReady();
  Append(Path("c"), "x");
  Settle();
  EXPECT_EQ(W.State(), TWatcherState::wsWatching);
}

// A report that waits for the main thread is dropped by deactivation or
// destruction, which return without waiting for it; a handler may also stop
// its own watcher.
TEST(NFileWatcherStop, NoReportAfterDeactivation) {
  const struct {
    const char* Name;
    std::function<void(std::unique_ptr<TNFileWatcher>&)> Stop;
  } cases[] = {
      {"Active False", [](auto& w) { w->SetActive(false); }},
      {"destruction", [](auto& w) { w.reset(); }},
      {"new folder", [](auto& w) { w->SetMonitoredDirectory(w->MonitoredDirectory() + "/other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vxtest::TTempDir dir;
    fs::create_directory(dir.Path() + "/other");
    int reports = 0;
    auto w = std::make_unique<TNFileWatcher>();
    w->SetMonitoredDirectory(dir.Path());
    w->SetOnFileSysChange([&](TFileWaitThread*, const std::string&) { ++reports; });
    w->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return w->WaitThread()->Ready(); }));

    Append(dir.Path() + "/f", "x");
    // No event processing here: the worker posts its report and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.Stop(w);
    Settle();
    EXPECT_EQ(reports, 0);
  }
}

TEST_F(WatcherTest, HandlerMayStopItsOwnWatcher) {
  W.SetOnFileSysChange([&](TFileWaitThread* s, const std::string& d) {
    Reports.push_back({s, d, true});
    W.SetActive(false);  // joins the worker that waits for this very report
  });
  Start(Dir.Path());
  Append(Path("f"), "x");
  ASSERT_TRUE(WaitForReport());
  EXPECT_FALSE(W.Active());
  Append(Path("g"), "x");
  Settle();
  EXPECT_EQ(Reports.size(), 1u);
}

TEST_F(WatcherTest, RemovedFolderFails) {
  fs::create_directory(Path("conf"));
  Start(Path("conf"));
  testing::internal::CaptureStderr();
  fs::remove_all(Path("conf"));
  const bool failed = WaitFor([&] { return W.State() == TWatcherState::wsFailed; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(W.Active());
  EXPECT_NE(err.find("TFileWaitThread Error, code 2"), std::string::npos) << err;

  // True alone does nothing; False then True starts a worker, which cannot
  // open the missing folder and fails again.
  const auto serial = W.WaitThread()->Serial();
  W.SetActive(true);
  EXPECT_EQ(W.WaitThread()->Serial(), serial);
  W.SetActive(false);
  EXPECT_EQ(W.State(), TWatcherState::wsInactive);
  testing::internal::CaptureStderr();
  W.SetActive(true);
  const bool failedAgain = WaitFor([&] { return W.State() == TWatcherState::wsFailed; });
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failedAgain);
  EXPECT_TRUE(W.Active());
  EXPECT_NE(err2.find("TFileWaitThread Error, code 2"), std::string::npos) << err2;
}

TEST_F(WatcherTest, HandlerThatRaisesFails) {
  W.SetOnFileSysChange([&](TFileWaitThread* s, const std::string& d) {
    Reports.push_back({s, d, true});
    throw std::runtime_error("handler failed");
  });
  Start(Dir.Path());
  Append(Path("f"), "x");
  ASSERT_TRUE(WaitFor([&] { return W.State() == TWatcherState::wsFailed; }));
  EXPECT_TRUE(W.Active());
  Append(Path("g"), "x");
  Settle();
  EXPECT_EQ(Reports.size(), 1u);
}

// Every activation's thread and descriptors are gone after deactivation.
TEST_F(WatcherTest, DeactivationReleasesThreadAndDescriptors) {
  const auto count = [](const char* folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  Start(Dir.Path());
  W.SetActive(false);
  const auto fds = count("/proc/self/fd");
  const auto threads = count("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    W.SetActive(true);
    WaitUntilReady();
    EXPECT_EQ(count("/proc/self/task"), threads + 1);
    W.SetActive(false);
  }
  EXPECT_EQ(count("/proc/self/fd"), fds);
  EXPECT_EQ(count("/proc/self/task"), threads);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  MainThreadId = std::this_thread::get_id();
  return RUN_ALL_TESTS();
}
