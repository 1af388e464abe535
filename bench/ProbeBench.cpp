// CPU time of single probes on loopback: a TCP probe of an open and of a
// closed port, and an HTTP-alive probe with its JSON, each the blocking way
// (one wait at a time) and on the check thread's event loop, side by side.
// The listener and the HTTP server run on their own threads, so the figures
// are the prober's own.
// And one pass over 40,000 refused ports, on one line or spread over 1,000
// items: the two should stay close.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "probe/AsyncProbes.h"
#include "probe/ProbeLoop.h"
#include "probe/Probes.h"
#include "probe/HttpGet.h"
#include "tests/support/TestSupport.h"

namespace {
// Today's probe: one item at a time, each wait on this thread.
void probeBlocking(benchmark::State& state, const WatchItem& item, const char* expected) {
  WatchList list;
  list.add(item);
  Probes probes(list);
  probes.setConnectTimeout(200);
  for (auto _ : state) {
    try {
      switch (item.kind) {
        case ItemKind::TcpPorts:
          probes.probeTcp(0, item, {});
          break;
        default:
          probes.probeHttpAlive(0, item, {});
      }
    } catch (const ProbeError&) {
    }
  }
  if (list.at(0)->status != expected) state.SkipWithError("wrong result");
}

// The check thread's probe: started on an event loop beside others, its
// outcome written when it ends. Here one at a time, so that the figure is
// the CPU of one probe on the loop.
void probeOnLoop(benchmark::State& state, const WatchItem& item, const char* expected) {
  WatchList list;
  list.add(item);
  Probes probes(list);
  probes.setConnectTimeout(200);
  ProbeLoop loop;
  AsyncProbes async(loop);
  for (auto _ : state) {
    bool done = false;
    async.start(item, probes.timeoutOf(item), 1, [&](ProbeOutcome outcome) {
      try {
        probes.applyOutcome(0, item, outcome);
      } catch (const ProbeError&) {
      }
      done = true;
    });
    while (!done) loop.runOnce(std::chrono::milliseconds(1000));
  }
  if (list.at(0)->status != expected) state.SkipWithError("wrong result");
}

WatchItem portItem(int port) { return makeTcpItem("G", "p", "127.0.0.1", std::to_string(port)); }

void BM_TcpProbeOpen(benchmark::State& state) {
  vxtest::AcceptingListener listener;
  probeBlocking(state, portItem(listener.port()), "T");
}
void BM_TcpProbeOpenOnLoop(benchmark::State& state) {
  vxtest::AcceptingListener listener;
  probeOnLoop(state, portItem(listener.port()), "T");
}
void BM_TcpProbeClosed(benchmark::State& state) {
  const vxtest::ClosedPort closed;
  probeBlocking(state, portItem(closed.port()), "F");
}
void BM_TcpProbeClosedOnLoop(benchmark::State& state) {
  const vxtest::ClosedPort closed;
  probeOnLoop(state, portItem(closed.port()), "F");
}

constexpr const char* kAlive = R"({"status":"OK","message":"all services running","uptime":12345})";

void BM_HttpAliveProbe(benchmark::State& state) {
  vxtest::HttpServer http;
  http.serve("/alive", kAlive);
  http.start();
  probeBlocking(state, makeHttpAliveItem("G", "web", http.url("/alive")), "T");
}
void BM_HttpAliveProbeOnLoop(benchmark::State& state) {
  vxtest::HttpServer http;
  http.serve("/alive", kAlive);
  http.start();
  probeOnLoop(state, makeHttpAliveItem("G", "web", http.url("/alive")), "T");
}

// 40,000 entries of a closed port on 127.0.0.1, in state.range(0) items.
void BM_TcpProbeManyPorts(benchmark::State& state) {
  const int ports = 40000;
  const int items = static_cast<int>(state.range(0));
  const vxtest::ClosedPort closed;
  const std::string port = closed.text();
  std::string list40 = port;
  for (int i = 1; i < ports / items; ++i) list40 += "," + port;
  WatchList list;
  for (int i = 0; i < items; ++i)
    list.add(makeTcpItem("G", "p" + std::to_string(i), "127.0.0.1", list40));
  Probes probes(list);
  probes.setConnectTimeout(200);
  for (auto _ : state)
    for (std::size_t i = 0; i < list.size(); ++i) probes.probeTcp(i, WatchItem(*list.at(i)), {});
  if (list.at(0)->status.find('T') != std::string::npos) state.SkipWithError("a port answered");
  state.counters["items"] = items;
}
}  // namespace

BENCHMARK(BM_TcpProbeManyPorts)
    ->ArgName("items")
    ->Arg(1)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpProbeOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpProbeOpenOnLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpProbeClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpProbeClosedOnLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpAliveProbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpAliveProbeOnLoop)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  httpGlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
