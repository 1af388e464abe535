// CPU time of single probes on loopback: a TCP probe of an open and of a
// closed port, and an HTTP-alive probe with its JSON. The listener and the
// HTTP server run on their own threads, so the figures are the prober's own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/HttpGet.h"
#include "core/UnitLibCheckThread.h"
#include "tests/support/TestSupport.h"

namespace {
// A listener that accepts and closes every connection, so its queue never fills.

void ProbePort(benchmark::State& state, bool open) {
  vxtest::AcceptingListener listener;
  const int port = open ? listener.port() : vxtest::closedPort();
  TServiceList list;
  list.Add(MakePortScannerItem("G", "p", "127.0.0.1", std::to_string(port)));
  TCheckThread thread;  // not started: its probe runs here
  thread.Prepare(&list, 200);
  auto t = TCheckThread::TClock::now();
  for (auto _ : state) thread.ProcessService(0, *list.Item(0), t);
  if (list.Snapshot()[0].Status != (open ? "T" : "F")) state.SkipWithError("wrong result");
}

void BM_TcpProbeOpen(benchmark::State& state) { ProbePort(state, true); }
void BM_TcpProbeClosed(benchmark::State& state) { ProbePort(state, false); }

void BM_HttpAliveProbe(benchmark::State& state) {
  vxtest::HttpServer http;
  http.serve("/alive", R"({"status":"OK","message":"all services running","uptime":12345})");
  http.start();
  TServiceList list;
  list.Add(MakeHttpAliveItem("G", "web", http.url("/alive")));
  list.SetStatus(*list.Item(0), "F");
  TCheckThread thread;
  thread.Prepare(&list, 200);
  auto t = TCheckThread::TClock::now();
  for (auto _ : state) thread.ProcessService(0, *list.Item(0), t);
  if (list.Snapshot()[0].Status != "T") state.SkipWithError("wrong result");
}

BENCHMARK(BM_TcpProbeOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpProbeClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpAliveProbe)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  HttpGlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
