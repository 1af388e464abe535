// Figures of the check thread as a whole, printed as text:
//  - one pass over 1,000 port items on 127.0.0.1 (half open, half closed) with
//    no pause between passes, against the floor of 1,000 x 2 ms;
//  - the time from a stop request to the end of the thread while an HTTP
//    probe hangs, and while a connect wait hangs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/CheckThread.h"
#include "core/HttpGet.h"
#include "tests/support/TestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

Settings benchSettings(int timeoutMs, int checkIntervalMs) {
  Settings s;
  s.timeout = timeoutMs;
  s.checkInterval = checkIntervalMs;
  return s;
}

void passOverThousandPorts() {
  vxtest::AcceptingListener open;
  const vxtest::ClosedPort closedPort;
  const int closed = closedPort.port();
  WatchList list;
  for (int i = 0; i < 1000; ++i)
    list.add(makeTcpItem("G", "p", "127.0.0.1", std::to_string(i % 2 == 0 ? open.port() : closed)));
  constexpr double kFloorMs = 1000 * 2.0;
  std::printf("one pass over 1000 port items (500 open, 500 closed), interval 0, floor %.0f ms\n",
              kFloorMs);
  for (int run = 1; run <= 5; ++run) {
    CheckThread t;
    t.setMaxPasses(1);
    const auto t0 = Clock::now();
    t.start(list.items(), benchSettings(200, 0));
    t.join();
    const double ms = msSince(t0);
    const int up = t.snapshot()->counts.up;
    std::printf("  run %d: %.1f ms (%+.2f %% over the floor), %d up\n", run, ms,
                100.0 * (ms - kFloorMs) / kFloorMs, up);
  }
}

// Starts a thread on `list`, waits until `hanging` says the probe hangs, then
// measures from the stop request to the end of the thread.
template <class Hanging>
double timeStop(WatchList& list, Hanging hanging) {
  CheckThread t;
  t.start(list.items(), benchSettings(60000, 1000));
  vxtest::waitUntil(hanging, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // well inside the wait
  const auto t0 = Clock::now();
  t.requestStop();
  t.join();
  return msSince(t0);
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("stop request to thread end while %s: median %.2f ms, max %.2f ms (%zu runs)\n", what,
              ms[ms.size() / 2], ms.back(), ms.size());
}
}  // namespace

int main() {
  httpGlobalInit();
  passOverThousandPorts();

  std::vector<double> ms;
  for (int run = 0; run < 15; ++run) {
    vxtest::HttpServer http;  // a fresh one each time: a stalled request holds a worker
    http.stall("/hang");
    http.start();
    WatchList list;
    list.add(makeHttpAliveItem("G", "hang", http.url("/hang")));
    ms.push_back(timeStop(list, [&] { return http.hits("/hang") > 0; }));
  }
  print("an HTTP probe hangs", ms);

  ms.clear();
  vxtest::TcpListener silent;
  silent.stopAnswering();
  for (int run = 0; run < 15; ++run) {
    WatchList list;
    list.add(makeTcpItem("G", "p", "127.0.0.1", silent.portText()));
    ms.push_back(timeStop(list, [] { return true; }));
  }
  print("a connect wait hangs", ms);
  return 0;
}
