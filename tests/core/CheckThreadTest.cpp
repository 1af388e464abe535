// The check thread: passes, pauses, stop requests, reloads, repaints and
// error reports, against listeners, HTTP servers and files on this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <vector>

#include "tests/core/CheckThreadFixture.h"

using namespace vxtest;

namespace {

std::string Status(const TServiceList& list, std::size_t i) { return list.Snapshot().at(i).Status; }

class CheckThread : public ::testing::Test {
 protected:
  TCheckGlobals FGlobals;
};

TEST_F(CheckThread, StopDuringTheThirdOfFivePortsLeavesTheRestAlone) {
  TcpListener silent;
  silent.stopAnswering();
  const std::string c = std::to_string(closedPort());
  TServiceList list;
  list.Add(MakePortScannerItem("G", "five", "127.0.0.1",
                               c + "," + c + "," + silent.portText() + "," + c + "," + c));
  TCheckThread t;
  t.Init(&list, 10000, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Status(list, 0).substr(0, 2) == "FF"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the third wait
  const auto t0 = std::chrono::steady_clock::now();
  t.RequestStop();
  t.Join();
  EXPECT_LT(MsSince(t0), 1000);  // the 10 s wait was cut short
  EXPECT_EQ(Status(list, 0), "FFTTT");
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(LoopCounter.load(), 0);
}

TEST_F(CheckThread, StopEndsAHangingHttpProbeAndAPause) {
  HttpServer http;
  http.stall("/hang");
  http.start();
  TServiceList list;
  list.Add(MakeHttpAliveItem("G", "hang", http.url("/hang")));
  {
    TCheckThread t;
    t.Init(&list, 200, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return http.hits("/hang") == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    t.RequestStop();
    t.Join();
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_EQ(Status(list, 0), "T");  // a stopped request says nothing
  }
  // A stop during a long pause between passes ends it too; the thread then
  // handles the first item of a new pass and ends there, uncounted.
  TServiceList one;
  one.Add(MakePortScannerItem("G", "unprobed", "", "80"));
  OptionCheckInterval = 60000;
  TCheckThread t;
  t.Init(&one, 200, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return LoopCounter.load() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  t.RequestStop();
  t.Join();
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_EQ(LoopCounter.load(), 1);
}

TEST_F(CheckThread, DestructorStopsAndJoins) {
  TServiceList list;
  OptionCheckInterval = 60000;
  auto t = std::make_unique<TCheckThread>();
  t->Init(&list, 200, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return LoopCounter.load() == 1; }));
  t.reset();  // returns promptly; the test's time-out would catch a hang
  SUCCEED();
}

TEST_F(CheckThread, CheckIntervalOfZeroOrLessRemovesThePauseBetweenPasses) {
  for (int interval : {0, -5}) {
    LoopCounter = 0;
    OptionCheckInterval = interval;
    TServiceList list;
    for (int i = 0; i < 3; ++i) list.Add(MakePortScannerItem("G", "unprobed", "", "80"));
    TCheckThread t;
    t.Init(&list, 200, nullptr);
    // With the default pause this would take 20 s.
    EXPECT_TRUE(WaitUntil([] { return LoopCounter.load() >= 20; }, 10000)) << interval;
    t.RequestStop();
    t.Join();
    EXPECT_EQ(Status(list, 0), "T");  // an empty server is never probed
  }
  // An empty list still pauses a little between passes instead of spinning.
  LoopCounter = 0;
  OptionCheckInterval = 0;
  TServiceList empty;
  TCheckThread t;
  t.Init(&empty, 200, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.RequestStop();
  t.Join();
  EXPECT_GE(LoopCounter.load(), 1);
  EXPECT_LE(LoopCounter.load(), 300 / TCheckThread::kEmptyPassPauseMs + 1);
}

TEST_F(CheckThread, MaxPassesEndsTheThreadAfterThePassCounter) {
  OptionCheckInterval = 20;
  TServiceList list;
  TCheckThread t;
  t.SetMaxPasses(3);
  t.Init(&list, 200, nullptr);
  t.Join();
  EXPECT_EQ(t.Passes(), 3);
  EXPECT_EQ(LoopCounter.load(), 3);
  EXPECT_TRUE(t.Finished());
}

TEST_F(CheckThread, EveryProbeKindReachesTheScreen) {
  // A board of HTTP items alone gets repaints too (here the item turns down).
  TDocServer http;
  http.Route("/alive", R"({"status":"DOWN"})");
  http.Route("/import", R"({"sensors":[{"name":"a","status":"OK"}]})");
  http.start();
  for (const char* path : {"/alive", "/import"}) {
    TServiceList list;
    if (std::string(path) == "/alive")
      list.Add(MakeHttpAliveItem("G", "web", http.url(path)));
    else
      list.Add(MakeImportStatusDef("G", http.url(path)));
    std::atomic<int> repaints{0};
    OptionCheckInterval = 10;
    TCheckThread t;
    t.SetMaxPasses(3);
    t.Init(&list, 200, [&] { ++repaints; });
    t.Join();
    EXPECT_GE(repaints.load(), 1) << path;
  }
  // Results that do not change the board ask for no repaint.
  {
    TServiceList list;
    list.Add(MakeHttpAliveItem("G", "web", http.url("/import")));  // no "status": down
    list.SetStatus(*list.Item(0), "F");
    std::atomic<int> repaints{0};
    TCheckThread t;
    t.SetMaxPasses(3);
    t.Init(&list, 1, [&] { ++repaints; });
    t.Join();
    EXPECT_EQ(repaints.load(), 0);
  }
  // Nothing probed, nothing written: no repaint.
  TServiceList empty;
  std::atomic<int> repaints{0};
  OptionCheckInterval = 1;
  TCheckThread t;
  t.SetMaxPasses(5);
  t.Init(&empty, 200, [&] { ++repaints; });
  t.Join();
  EXPECT_EQ(repaints.load(), 0);
}

TEST_F(CheckThread, RepaintCallbackIsReplacedAsOneUnit) {
  // Ports that fail at once, with no pause: repaints come as fast as the
  // throttle lets them while the main thread swaps and clears the callback.
  const std::string c = std::to_string(closedPort());
  TServiceList list;
  for (int i = 0; i < 4; ++i) list.Add(MakePortScannerItem("G", "p", "127.0.0.1", c + "," + c));
  OptionCheckInterval = 0;
  // Results change all the time: another thread keeps setting the ports up again.
  std::jthread flipper([&list](std::stop_token st) {
    while (!st.stop_requested()) {
      for (std::size_t i = 0; i < list.Count(); ++i) list.SetStatus(*list.Item(i), "TT");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> calls{0};
  TCheckThread t;
  t.Init(&list, 1, [&] { ++calls; });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > 5; }));
  for (int i = 0; i < 200; ++i) {
    auto token = std::make_shared<int>(i);
    t.SetOnRepaint([&calls, token] {
      ++calls;
      (void)*token;
    });
    t.SetOnRepaint(nullptr);
  }
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), after);  // a cleared callback is never called again
  t.RequestStop();
  t.Join();
}

// Writes a configuration file; the items' titles tell versions apart.
std::string WriteConfig(const TempDir& dir, const std::string& body) {
  return dir.write("Vexilor.ini", "[Options]\nCheckInterval=10\n[G]\n" + body);
}

std::string Titles() {
  std::string out;
  for (const auto& s : ServiceList->Snapshot()) out += s.Title + " ";
  return out;
}

TEST_F(CheckThread, ARequestDuringAReloadCausesOneMore) {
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
  SetConfigFileOverride(WriteConfig(dir, "Server1=Start;127.0.0.1:\n"));
  ServiceList = std::make_unique<TServiceList>();
  LoadConfig();
  ASSERT_EQ(Titles(), "Start ");

  TCheckThread t;
  t.Init(ServiceList.get(), 200, nullptr);
  WriteConfig(dir, "Server1=First;127.0.0.1:\nImport1=" + http.url("/include") + "\n");
  t.UpdateIniFile = true;
  ASSERT_TRUE(WaitUntil([&] { return http.hits("/include") == 1; }));
  WriteConfig(dir, "Server1=Second;127.0.0.1:\nServer2=Also;127.0.0.1:\n");
  t.UpdateIniFile = true;
  {
    std::lock_guard<std::mutex> g(lock);
    release = true;
  }
  cond.notify_all();
  EXPECT_TRUE(WaitUntil([] { return Titles() == "Second Also "; }));
  EXPECT_FALSE(t.UpdateIniFile.load());
  t.RequestStop();
  t.Join();
}

TEST_F(CheckThread, FailedReloadKeepsTheListAndTheThreadAndIsReported) {
  TempDir dir;
  const std::string good = WriteConfig(dir, "Server1=Kept;127.0.0.1:\n");
  SetConfigFileOverride(good);
  ServiceList = std::make_unique<TServiceList>();
  LoadConfig();

  std::mutex lock;
  std::vector<std::shared_ptr<TDiagnosticReport>> reports;
  TCheckThread t;
  t.SetDiagnosticReporter([&](std::shared_ptr<TDiagnosticReport> r) {
    std::lock_guard<std::mutex> g(lock);
    reports.push_back(std::move(r));  // never acknowledged: the thread must not wait
  });
  t.Init(ServiceList.get(), 200, nullptr);
  SetConfigFileOverride(dir.path());  // a folder: cannot be read
  t.UpdateIniFile = true;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return !reports.empty();
  }));
  const long long passes = LoopCounter.load();
  EXPECT_TRUE(WaitUntil([&] { return LoopCounter.load() > passes + 2; }));  // still running
  EXPECT_EQ(Titles(), "Kept ");
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(reports[0]->Kind(), TDiagnosticReport::TKind::ReloadError);
    EXPECT_EQ(reports[0]->Text(),
              "EConfigError error raised, with message : The configuration file \"" + dir.path() +
                  "\" cannot be read: it is a folder.");
  }
  // The next change reloads again.
  SetConfigFileOverride(WriteConfig(dir, "Server1=Mended;127.0.0.1:\n"));
  t.UpdateIniFile = true;
  EXPECT_TRUE(WaitUntil([] { return Titles() == "Mended "; }));
  t.RequestStop();
  t.Join();
}

class Diagnostics : public CheckThread {
 protected:
  void SetUp() override {
    FHttp.Route("/bad", "<html>no json</html>");
    FHttp.Route("/good", R"({"status":"OK"})");
    FHttp.start();
    FList.Add(MakeHttpAliveItem("G", "bad", FHttp.url("/bad")));
    FList.Add(MakeHttpAliveItem("G", "good", FHttp.url("/good")));
    DiagnosticMode = true;
    FThread.SetDiagnosticReporter([this](std::shared_ptr<TDiagnosticReport> r) {
      std::lock_guard<std::mutex> g(FLock);
      FReports.push_back(std::move(r));
    });
  }
  std::shared_ptr<TDiagnosticReport> First() {
    std::lock_guard<std::mutex> g(FLock);
    return FReports.empty() ? nullptr : FReports[0];
  }
  TDocServer FHttp;
  TServiceList FList;
  std::mutex FLock;
  std::vector<std::shared_ptr<TDiagnosticReport>> FReports;
  TCheckThread FThread;  // last: stopped before the list and the server go
};

TEST_F(Diagnostics, AProbeErrorHoldsTheThreadUntilAcknowledged) {
  FThread.Init(&FList, 200, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return First() != nullptr; }));
  auto r = First();
  EXPECT_EQ(r->Kind(), TDiagnosticReport::TKind::ProbeError);
  EXPECT_EQ(r->Text().rfind("EJsonError error raised, with message : The reply from " +
                                FHttp.url("/bad") + " is no JSON: ",
                            0),
            0u)
      << r->Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(FHttp.hits("/good"), 0);  // held
  r->Acknowledge();
  EXPECT_TRUE(WaitUntil([&] { return FHttp.hits("/good") == 1; }));
  EXPECT_FALSE(r->Abandoned());
}

TEST_F(Diagnostics, AStopEndsTheWaitForAnAcknowledgement) {
  FThread.Init(&FList, 200, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return First() != nullptr; }));
  const auto t0 = std::chrono::steady_clock::now();
  FThread.RequestStop();
  FThread.Join();
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_TRUE(First()->Abandoned());
  EXPECT_FALSE(First()->Acknowledged());
}

TEST_F(Diagnostics, OffMeansSilent) {
  DiagnosticMode = false;
  FThread.SetMaxPasses(1);
  FThread.Init(&FList, 200, nullptr);
  FThread.Join();
  EXPECT_EQ(First(), nullptr);
  EXPECT_EQ(FHttp.hits("/good"), 1);
}

}  // namespace
