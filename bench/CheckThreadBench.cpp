// Figures of the check thread as a whole, printed as text:
//  - the pause after each item timed from its end against timed from deadlines,
//    in a bare loop, side by side;
//  - one pass over 1,000 port items on 127.0.0.1 (half open, half closed) with
//    no pause between passes, against the floor of 1,000 x 2 ms;
//  - the time from a stop request to the end of the thread while an HTTP
//    probe hangs, while a connect wait hangs, and with 64 probes in flight;
//  - the check thread's own CPU per probe (TCP and HTTP) over a running board;
//  - the memory (Pss) of the process with 10,000 items and 64 probes in flight.
#include <sys/prctl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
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

// "prefix" and a number, without GCC 12's false warning on "text" + string.
std::string numbered(const char* prefix, int n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

// CPU time of the check thread so far, in seconds (its scheduler statistics).
double checkThreadCpu() {
  namespace fs = std::filesystem;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vexilor-check") continue;
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    stat >> ns;
    return ns / 1e9;
  }
  return -1;
}

// The check thread's CPU per probe over `items`, probed for about 3 s with
// no pause between an item's probes.
void cpuPerProbe(const char* what, const std::vector<WatchItem>& items) {
  std::vector<double> us;
  for (int run = 0; run < 5; ++run) {
    CheckThread t;
    t.start(items, benchSettings(200, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first starts
    const double c0 = checkThreadCpu();
    const long long p0 = t.probesEnded();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = checkThreadCpu() - c0;
    const long long probes = t.probesEnded() - p0;
    t.requestStop();
    t.join();
    us.push_back(cpu * 1e6 / static_cast<double>(std::max(1LL, probes)));
  }
  std::sort(us.begin(), us.end());
  std::printf("check thread CPU per %s probe (%zu items, starts 2 ms apart): median %.1f us (runs %.1f to %.1f)\n",
              what, items.size(), us[2], us[0], us[4]);
}

// Pss of the whole process, in MiB.
double pssMiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
  return -1;
}

void memoryWithTenThousandItems() {
  vxtest::TcpListener full;
  full.stopAnswering();
  std::vector<WatchItem> items;
  for (int i = 0; i < 10000; ++i)
    items.push_back(makeTcpItem(numbered("Group ", i / 100), numbered("item ", i),
                                "127.0.0.1", full.portText()));
  const double before = pssMiB();
  CheckThread t;
  t.start(items, benchSettings(2000, 1000));
  // Starts 2 ms apart: 64 in flight after 128 ms, each waiting 2 s.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double running = pssMiB();
  t.requestStop();
  t.join();
  std::printf("Pss with 10,000 items, 64 probes in flight: %.1f MiB (%.1f MiB before the thread started)\n",
              running, before);
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("stop request to thread end while %s: median %.2f ms, max %.2f ms (%zu runs)\n", what,
              ms[ms.size() / 2], ms.back(), ms.size());
}
}  // namespace

namespace {
void runTimings();
void cpuFigures();
}  // namespace

// With "cpu": only the CPU per probe (for a profiler).
int main(int argc, char** argv) {
  httpGlobalInit();
  const bool cpuOnly = argc > 1 && std::string(argv[1]) == "cpu";
  if (!cpuOnly) runTimings();
  cpuFigures();
  if (!cpuOnly) memoryWithTenThousandItems();
  return 0;
}

namespace {
void runTimings() {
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

  ms.clear();
  {
    // 80 HTTP servers that accept and never answer: 64 requests in flight.
    std::vector<std::unique_ptr<vxtest::TcpListener>> silentHttp;
    WatchList list;
    for (int i = 0; i < 80; ++i) {
      silentHttp.push_back(std::make_unique<vxtest::TcpListener>());
      list.add(makeHttpAliveItem("G", numbered("h", i),
                                 "http://127.0.0.1:" + silentHttp.back()->portText() + "/alive"));
    }
    for (int run = 0; run < 10; ++run) {
      CheckThread t;
      t.start(list.items(), benchSettings(200, 1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 64 started 2 ms apart
      const auto t0 = Clock::now();
      t.requestStop();
      t.join();
      ms.push_back(msSince(t0));
    }
  }
  print("64 HTTP probes are in flight", ms);
}

void cpuFigures() {
  {
    vxtest::AcceptingListener open;
    std::vector<WatchItem> ports;
    for (int i = 0; i < 100; ++i)
      ports.push_back(makeTcpItem("G", numbered("p", i), "127.0.0.1", std::to_string(open.port())));
    cpuPerProbe("TCP", ports);
  }
  {
    vxtest::HttpServer http;
    http.serve("/alive", R"({"status":"OK","message":"all services running","uptime":12345})");
    http.start();
    std::vector<WatchItem> web;
    for (int i = 0; i < 100; ++i) web.push_back(makeHttpAliveItem("G", numbered("w", i), http.url("/alive")));
    cpuPerProbe("HTTP", web);
  }
}
}  // namespace
