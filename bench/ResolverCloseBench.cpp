// Figures of a close while a probe waits for a DNS server that never answers,
// printed as text: the time from a stop request to the end of the check
// thread, for an HTTP item and for a port item. The server is the program's
// own, on 127.0.0.x, named by a resolver configuration in a private mount
// namespace (needs root).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/CheckThread.h"
#include "probe/HttpGet.h"
#include "probe/Resolver.h"
#include "tests/support/DnsSupport.h"
#include "tests/support/TestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 15;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Starts a thread on a list holding `item`, waits until the item's name has
// been asked of the server (or a second has passed: the lookup is queued
// behind stuck ones), then measures from the stop request to the thread's end.
double timeClose(const WatchItem& item, const std::string& name,
                 const vxtest::LoopbackDnsServer& dns) {
  Settings s;
  s.timeout = 200;
  s.checkInterval = 1000;
  CheckThread t;
  t.start({item}, s);
  vxtest::waitUntil([&] { return dns.queries(name) > 0; }, std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // well inside the wait
  const auto t0 = Clock::now();
  t.requestStop();
  t.join();
  return msSince(t0);
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf(
      "stop request to thread end while %s waits on a silent DNS server: median %.2f ms, "
      "max %.2f ms (%zu runs)\n",
      what, ms[ms.size() / 2], ms.back(), ms.size());
}
}  // namespace

int main() {
  vxtest::TempDir dir;
  vxtest::LoopbackDnsServer dns;
  const std::string why = vxtest::enterPrivateResolver(dir.path(), dns.address());
  if (!why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  httpGlobalInit();
  std::vector<double> http, tcp;
  // A fresh name each run, so that no run joins the stuck lookup of an earlier one.
  for (int run = 0; run < kRuns; ++run) {
    const std::string h = "never-h" + std::to_string(run) + ".answers.test";
    http.push_back(timeClose(makeHttpAliveItem("G", "h", "http://" + h + "/alive"), h, dns));
    const std::string p = "never-p" + std::to_string(run) + ".answers.test";
    tcp.push_back(timeClose(makeTcpItem("G", "p", p, "22,80,443"), p, dns));
  }
  print("an HTTP probe", http);
  print("a port probe", tcp);
  std::printf("lookup threads: %zu (bounded), lookups still in flight: %zu\n",
              Resolver::shared().threadCount(), Resolver::shared().lookupsInFlight());
  return 0;
}
