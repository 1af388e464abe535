// Figures of the check thread as a whole, printed as text:
//  - one pass over 1,000 port items on 127.0.0.1 (half open, half closed) with
//    no pause between passes, against the floor of 1,000 x 2 ms;
//  - the time from a stop request to the end of the thread while an HTTP
//    probe hangs, and while a connect wait hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/HttpGet.h"
#include "core/UnitLibCheckThread.h"
#include "core/UnitLoadConfig.h"
#include "tests/support/TestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Accepts and closes every connection, so that its queue never fills.

void PassOverThousandPorts() {
  vxtest::AcceptingListener open;
  const int closed = vxtest::closedPort();
  TServiceList list;
  for (int i = 0; i < 1000; ++i)
    list.Add(MakePortScannerItem("G", "p", "127.0.0.1",
                                 std::to_string(i % 2 == 0 ? open.port() : closed)));
  OptionCheckInterval = 0;
  constexpr double kFloorMs = 1000 * 2.0;
  std::printf("one pass over 1000 port items (500 open, 500 closed), interval 0, floor %.0f ms\n",
              kFloorMs);
  for (int run = 1; run <= 5; ++run) {
    TCheckThread t;
    t.SetMaxPasses(1);
    const auto t0 = Clock::now();
    t.Init(&list, 200, nullptr);
    t.Join();
    const double ms = MsSince(t0);
    int up = 0;
    for (const auto& s : list.Snapshot()) up += s.Status == "T";
    std::printf("  run %d: %.1f ms (%+.2f %% over the floor), %d up\n", run, ms,
                100.0 * (ms - kFloorMs) / kFloorMs, up);
  }
}

// Starts a thread on `list`, waits until `hanging` says the probe hangs, then
// measures from the stop request to the end of the thread.
template <class Hanging>
double TimeStop(TServiceList& list, Hanging hanging) {
  TCheckThread t;
  t.Init(&list, 60000, nullptr);
  const auto wait = Clock::now();
  while (!hanging() && MsSince(wait) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // well inside the wait
  const auto t0 = Clock::now();
  t.RequestStop();
  t.Join();
  return MsSince(t0);
}

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("stop request to thread end while %s: median %.2f ms, max %.2f ms (%zu runs)\n", what,
              ms[ms.size() / 2], ms.back(), ms.size());
}
}  // namespace

int main() {
  HttpGlobalInit();
  PassOverThousandPorts();

  std::vector<double> ms;
  for (int run = 0; run < 15; ++run) {
    vxtest::HttpServer http;  // a fresh one each time: a stalled request holds a worker
    http.stall("/hang");
    http.start();
    TServiceList list;
    list.Add(MakeHttpAliveItem("G", "hang", http.url("/hang")));
    ms.push_back(TimeStop(list, [&] { return http.hits("/hang") > 0; }));
  }
  Print("an HTTP probe hangs", ms);

  ms.clear();
  vxtest::TcpListener silent;
  silent.stopAnswering();
  for (int run = 0; run < 15; ++run) {
    TServiceList list;
    list.Add(MakePortScannerItem("G", "p", "127.0.0.1", silent.portText()));
    ms.push_back(TimeStop(list, [] { return true; }));
  }
  Print("a connect wait hangs", ms);
  return 0;
}
