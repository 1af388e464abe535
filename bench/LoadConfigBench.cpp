// loadConfig of a generated 10,000-line file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/ConfigLoader.h"
#include "core/WatchList.h"

static void BM_LoadConfig10k(benchmark::State& state) {
  char dir[] = "/tmp/vexilor-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string file = std::string(dir) + "/Vexilor.ini";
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
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadConfig10k)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
