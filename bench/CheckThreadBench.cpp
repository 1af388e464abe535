// Figures of the check thread as a whole, printed as text:
//  - the pause after each item timed from its end against timed from deadlines,
//    in a bare loop, side by side;
//  - one pass over 1,000 port items on 127.0.0.1 (half open, half closed) with
//    no pause between passes, against the floor of 1,000 x 2 ms;
//  - the time from a stop request to the end of the thread while an HTTP
//    probe hangs, and while a connect wait hangs.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/CheckThread.h"
#include "probe/HttpGet.h"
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

// 1,000 steps of a 20 us busy probe and a 2 ms pause, the pause timed from
// the end of each step (as the check thread did) or against deadlines from
// the start: the two pacings side by side, without sockets.
double pacedLoopMs(bool deadlines) {
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  const auto t0 = Clock::now();
  auto due = t0;
  for (int k = 0; k < 1000; ++k) {
    const auto busy = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < busy) {
    }
    if (deadlines) {
      due += std::chrono::milliseconds(2);
      if (const auto now = Clock::now(); now >= due) due = now;
      else std::this_thread::sleep_until(due);
    } else {
      std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(2));
    }
  }
  return msSince(t0);
}

void pacing() {
  std::printf("1000 x (20 us busy + 2 ms pause), floor 2000 ms: after each step / against deadlines\n");
  for (int run = 1; run <= 3; ++run) {
    const double after = pacedLoopMs(false), deadline = pacedLoopMs(true);
    std::printf("  run %d: %.1f ms (%.3f x floor) / %.1f ms (%.3f x floor)\n", run, after,
                after / 2000, deadline, deadline / 2000);
  }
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
    std::printf("  run %d: %.1f ms (%.3f x the floor), %d up\n", run, ms, ms / kFloorMs, up);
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
  pacing();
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
