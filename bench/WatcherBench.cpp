// The configuration file watcher: time from a change to its report on the
// main thread (the settle time of a burst included), time for a stop (also
// while a report is on its way), and the CPU time a quiet watcher uses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/ConfigFileWatcher.h"

namespace {

using Clock = std::chrono::steady_clock;

// A fresh folder under /tmp, removed with everything in it at the end.
class BenchDir {
 public:
  BenchDir() {
    char dir[] = "/tmp/vexilor-bench-XXXXXX";
    if (mkdtemp(dir)) m_path = dir;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

void touch(const std::string& file) { std::ofstream(file, std::ios::app) << 'x'; }

// Starts `w` on a file in `dir`; true once it watches the folder.
bool startOn(ConfigFileWatcher& w, const std::string& dir) {
  w.watch(dir + "/Vexilor.ini");
  return w.isWatchingFolder();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// A file is created in the folder; the report runs on the main thread.
static void BM_ChangeToReport(benchmark::State& state) {
  BenchDir dir;
  int reports = 0;
  ConfigFileWatcher w;
  QObject::connect(&w, &ConfigFileWatcher::changed, [&] { ++reports; });
  if (!startOn(w, dir.path())) return state.SkipWithError("the folder is not watched");
  int n = 0;
  for (auto _ : state) {
    const int before = reports;
    touch(dir.path() + "/f" + std::to_string(n++));
    while (reports == before) QCoreApplication::processEvents();
  }
  state.counters["reports"] = reports;
}
BENCHMARK(BM_ChangeToReport)->UseRealTime()->Unit(benchmark::kMicrosecond);

// stop() on a quiet watcher (arg 0) and while a report is on its way (arg 1).
static void BM_Stop(benchmark::State& state) {
  BenchDir dir;
  ConfigFileWatcher w;
  int n = 0;
  for (auto _ : state) {
    if (!startOn(w, dir.path())) return state.SkipWithError("the folder is not watched");
    if (state.range(0) == 1) {
      touch(dir.path() + "/f" + std::to_string(n++));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      QCoreApplication::processEvents();  // the change is noticed; its report waits
    }
    const auto t0 = Clock::now();
    w.stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_Stop)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// CPU time of a quiet watcher over 2 s (it has no thread and no timer).
static void BM_QuietCpu(benchmark::State& state) {
  BenchDir dir;
  ConfigFileWatcher w;
  if (!startOn(w, dir.path())) return state.SkipWithError("the folder is not watched");
  double used = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    used = cpuSeconds() - c0;
  }
  state.counters["cpu_us_per_s"] = used / 2 * 1e6;
}
BENCHMARK(BM_QuietCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
