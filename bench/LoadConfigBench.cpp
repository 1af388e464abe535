// loadConfig of generated files: a 10,000-line file; 20,000 items in one
// section each against the same items in 500 sections (the two should stay
// close); and the peak memory of loads whose includes are large.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "core/ConfigLoader.h"
#include "core/HttpGet.h"
#include "core/WatchList.h"
#include "tests/support/TestSupport.h"

namespace {

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_LoadConfig10k(benchmark::State& state) {
  vxtest::TempDir dir;
  const std::string file = dir.path() + "/Vexilor.ini";
  {
    std::ofstream f(file);
    f << "[Options]\nTimeout=200\nCheckInterval=1000\n";
    int lines = 3;
    for (int g = 0; lines < 10000; ++g) {
      f << "[Group" << g << "]\nTitle=Group number " << g << "\n";
      lines += 2;
      for (int i = 0; i < 48 && lines < 10000; ++i, ++lines) {
        if (i % 3 == 0)
          f << "Server" << i << "=Web " << i << ";http://host" << i << ".example:8080/alive\n";
        else
          f << "Server" << i << "=Host " << i << ";host" << i << ".example:22,80,443\n";
      }
    }
  }
  WatchList list;
  for (auto _ : state) {
    const Settings settings = loadConfig(list, file);
    benchmark::DoNotOptimize(settings.width);
    benchmark::DoNotOptimize(list.size());
  }
  state.counters["items"] = static_cast<double>(list.size());
}
BENCHMARK(BM_LoadConfig10k)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// 20,000 port items spread over state.range(0) sections, each with a title.
void BM_LoadItemsInSections(benchmark::State& state) {
  const int items = 20000;
  const int sections = static_cast<int>(state.range(0));
  vxtest::TempDir dir;
  const std::string file = dir.path() + "/Vexilor.ini";
  {
    std::ofstream f(file);
    for (int i = 0; i < items; ++i) {
      if (i % (items / sections) == 0) f << "[Section " << i << "]\nTitle=Group " << i << "\n";
      f << "Server=Host " << i << ";host" << i << ".example:22\n";
    }
  }
  WatchList list;
  for (auto _ : state) loadConfig(list, file);
  if (list.size() != static_cast<std::size_t>(items)) state.SkipWithError("wrong item count");
  state.counters["sections"] = sections;
}
BENCHMARK(BM_LoadItemsInSections)
    ->ArgName("sections")
    ->Arg(500)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A section with state.range(0) includes, each an 8 MiB reply of empty lines
// (the most a reply may hold). The peak is the whole process's, the HTTP
// server's copies of the reply included: run one case alone with
// --benchmark_filter for a figure of its own.
void BM_LoadLargeIncludes(benchmark::State& state) {
  const std::string body(kHttpMaxBodyBytes, '\n');
  vxtest::HttpServer http;
  http.get(R"(/big/(\d+))", [&body](const httplib::Request&, httplib::Response& rs) {
    rs.set_content(body, "text/plain");
  });
  http.start();
  std::string ini = "[G]\nServer=Own;h:1\n";
  for (int i = 0; i < state.range(0); ++i)
    ini += "Import" + std::to_string(i) + "=" + http.url("/big/" + std::to_string(i)) + "\n";
  vxtest::TempDir dir;
  const std::string file = dir.write("Vexilor.ini", ini);
  const double before = peakRssMiB();
  WatchList list;
  for (auto _ : state) loadConfig(list, file);
  state.counters["items"] = static_cast<double>(list.size());
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.counters["peak_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_LoadLargeIncludes)
    ->ArgName("includes")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  httpGlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
