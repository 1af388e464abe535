// CPU time of single probes on loopback: a TCP probe of an open and of a
// closed port, and an HTTP-alive probe with its JSON. The listener and the
// HTTP server run on their own threads, so the figures are the prober's own.
// And one pass over 40,000 refused ports, on one line or spread over 1,000
// items: the two should stay close.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/CheckThread.h"
#include "probe/HttpGet.h"
#include "tests/support/TestSupport.h"

namespace {
Settings probeSettings() {
  Settings s;
  s.timeout = 200;
  return s;
}

void probePort(benchmark::State& state, bool open) {
  vxtest::AcceptingListener listener;
  const vxtest::ClosedPort closed;
  const int port = open ? listener.port() : closed.port();
  const WatchItem item = makeTcpItem("G", "p", "127.0.0.1", std::to_string(port));
  CheckThread thread;  // not started: its probe runs here
  thread.prepare({item}, probeSettings());
  CheckThread::Clock::time_point t{};  // the first change is published at once
  for (auto _ : state) thread.processItem(0, item, t);
  if (thread.snapshot()->items[0].status != (open ? "T" : "F")) state.SkipWithError("wrong result");
}

void BM_TcpProbeOpen(benchmark::State& state) { probePort(state, true); }
void BM_TcpProbeClosed(benchmark::State& state) { probePort(state, false); }

void BM_HttpAliveProbe(benchmark::State& state) {
  vxtest::HttpServer http;
  http.serve("/alive", R"({"status":"OK","message":"all services running","uptime":12345})");
  http.start();
  WatchItem item = makeHttpAliveItem("G", "web", http.url("/alive"));
  item.status = "F";
  CheckThread thread;
  thread.prepare({item}, probeSettings());
  CheckThread::Clock::time_point t{};  // the first change is published at once
  for (auto _ : state) thread.processItem(0, item, t);
  if (thread.snapshot()->items[0].status != "T") state.SkipWithError("wrong result");
}

// 40,000 entries of a closed port on 127.0.0.1, in state.range(0) items.
void BM_TcpProbeManyPorts(benchmark::State& state) {
  const int ports = 40000;
  const int items = static_cast<int>(state.range(0));
  const vxtest::ClosedPort closed;
  const std::string port = closed.text();
  std::string list40 = port;
  for (int i = 1; i < ports / items; ++i) list40 += "," + port;
  std::vector<WatchItem> list;
  for (int i = 0; i < items; ++i)
    list.push_back(makeTcpItem("G", "p" + std::to_string(i), "127.0.0.1", list40));
  CheckThread thread;
  thread.prepare(list, probeSettings());
  CheckThread::Clock::time_point t{};  // the first change is published at once
  for (auto _ : state)
    for (std::size_t i = 0; i < list.size(); ++i) thread.processItem(i, list[i], t);
  if (thread.snapshot()->items[0].status.find('T') != std::string::npos)
    state.SkipWithError("a port answered");
  state.counters["items"] = items;
}

BENCHMARK(BM_TcpProbeManyPorts)
    ->ArgName("items")
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpProbeOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpProbeClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpAliveProbe)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  httpGlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
