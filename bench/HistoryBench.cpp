// Figures of the history, printed as text:
//  - the size of the file after a day of 200 items (150 TCP items with two
//    ports each, 50 HTTP items) at one pass a second, fed as passes with
//    simulated times (no waiting), and the time that took;
//  - the CPU a pass costs to record: record() on the check thread (the
//    observations updated in place, and built afresh as a mapper might), and
//    the writer thread's share, next to the CPU of a pass of 200 TCP probes
//    on loopback;
//  - the queries of the history view on that file.
// usage: bench_history [DAYS]   (simulated days, default 1)
// Over more than two days, samples older than two days are summed up into
// hours as the store goes; fed this much faster than real time, its steps
// are made larger (the rows a day makes are the same).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/CheckThread.h"
#include "probe/Probes.h"
#include "store/HistoryReader.h"
#include "store/HistoryStore.h"
#include "tests/support/TestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kItems = 200, kTcpItems = 150;  // two ports each
constexpr HistoryTime kSecondMs = 1000, kDayMs = 86400000;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The board's items as the check thread would map them: one observation per
// item and per TCP port.
std::vector<HistoryObservation> boardObservations() {
  std::vector<HistoryObservation> o;
  for (int i = 0; i < kItems; ++i) {
    if (i < kTcpItems) {
      const std::string title = "Server " + std::to_string(i);
      const std::string host = "host" + std::to_string(i) + ".example.net";
      o.push_back({{"Servers", ItemKind::TcpPorts, title, host, ""}, ItemState::Up, {}, {}});
      for (const char* port : {"22", "443"})
        o.push_back({{"Servers", ItemKind::TcpPorts, title, host, port}, ItemState::Up, {}, {}});
    } else {
      const std::string title = "Service " + std::to_string(i);
      o.push_back({{"Web", ItemKind::HttpAlive, title,
                    "https://svc" + std::to_string(i) + ".example.net/alive", ""},
                   ItemState::Up,
                   {},
                   {}});
    }
  }
  return o;
}

// One pass of made-up results: response times of 0.05-2 ms (to the
// microsecond) on TCP items and 20-200 ms on HTTP items; every item changes state about once an
// hour, and one flaps every 30 seconds. Down items have no response time.
void simulatePass(std::vector<HistoryObservation>& obs, HistoryTime t, std::mt19937& rng) {
  std::uniform_int_distribution<int> hourly(0, 3599), tcpMs(50, 2000), httpMs(20, 200);
  for (std::size_t k = 0; k < obs.size(); ++k) {
    HistoryObservation& o = obs[k];
    if (!o.key.port.empty()) {
      o.state = obs[k - (o.key.port == "22" ? 1 : 2)].state;  // ports follow their item
      o.reason = o.state == ItemState::Down ? "Connection refused" : "";
      continue;
    }
    const bool flapper = o.key.title == "Server 7";
    if ((flapper && t % 30000 == 0) || (!flapper && hourly(rng) == 0)) {
      o.state = o.state == ItemState::Up ? ItemState::Down : ItemState::Up;
      o.reason = o.state == ItemState::Down ? "Connection timed out" : "";
    }
    o.responseMs = o.state == ItemState::Down          ? std::nullopt
                   : o.key.kind == ItemKind::HttpAlive ? std::optional<double>(httpMs(rng))
                                                       : std::optional<double>(tcpMs(rng) / 1000.0);
  }
}

std::int64_t count(const std::string& path, const std::string& sql) {
  SqliteConnection db;
  db.open(path, 1 /* read-only */, 1000);
  SqliteStatement s = db.prepare(sql);
  return s.step() ? s.integer(0) : -1;
}

void reportFile(const std::string& path, int days, double wallSeconds) {
  const auto bytes = std::filesystem::file_size(path);
  const std::int64_t used = count(path,
                                  "SELECT (SELECT page_count FROM pragma_page_count) - "
                                  "(SELECT freelist_count FROM pragma_freelist_count)") *
                            count(path, "SELECT page_size FROM pragma_page_size");
  std::printf(
      "file after %d simulated day(s), %d items at 1 s: %.2f MB (pages in use %.2f MB), "
      "fed in %.1f s\n",
      days, kItems, static_cast<double>(bytes) / 1e6, static_cast<double>(used) / 1e6, wallSeconds);
  for (const char* table : {"keys", "changes", "samples"})
    std::printf("  %-8s %lld rows\n", table,
                static_cast<long long>(count(path, std::string("SELECT count(*) FROM ") + table)));
}

// CPU of one pass of 200 TCP probes of a loopback listener, on this thread.
double probePassCpu() {
  vxtest::AcceptingListener listener;
  std::vector<WatchItem> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back(
        makeTcpItem("G", "p" + std::to_string(i), "127.0.0.1", std::to_string(listener.port())));
  WatchList list(items);
  Probes probes(list);
  probes.setConnectTimeout(200);
  std::vector<double> cpu;
  for (int pass = 0; pass < 15; ++pass) {
    const double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t i = 0; i < items.size(); ++i) probes.probeTcp(i, items[i], {});
    cpu.push_back(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0);
  }
  std::sort(cpu.begin(), cpu.end());
  return cpu[cpu.size() / 2];
}

template <class F>
double medianMs(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  const int days = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  vxtest::TempDir dir;
  const std::string path = dir.path() + "/history.sqlite";
  HistoryStoreOptions options;
  options.maxQueuedPasses = 1000;  // fed faster than real time: flushed every 500 passes
  options.printMessages = true;
  if (days > 2) {
    options.pruneRowsPerStep = 100000;
    options.pruneStepPause = std::chrono::milliseconds(0);
  }

  std::mt19937 rng(20240501);
  std::vector<HistoryObservation> obs = boardObservations();
  const long long passes = static_cast<long long>(days) * kDayMs / kSecondMs;
  const HistoryTime start = toHistoryTime(std::chrono::system_clock::now()) - days * kDayMs;
  double recordCpu = 0;
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto wall0 = Clock::now();
  {
    HistoryStore store(path, 30, options);
    for (long long p = 0; p < passes; ++p) {
      const HistoryTime t = start + p * kSecondMs;
      simulatePass(obs, t, rng);
      const double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      store.record(std::chrono::system_clock::time_point(std::chrono::milliseconds(t)), obs);
      recordCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
      if (p % 500 == 499 && !store.flush(std::chrono::seconds(60))) {
        std::printf("the writer did not keep up: %s\n", store.status().message.c_str());
        return 1;
      }
    }
    // Let the summing up of old minutes catch up with the compressed time.
    const std::int64_t rollMinute = (start + days * kDayMs - 2 * kDayMs) / 3600000 * 60;
    while (days > 2 && count(path, "SELECT count(*) FROM samples WHERE span = 1 AND minute < " +
                                       std::to_string(rollMinute)) > 0)
      store.flush(std::chrono::seconds(60));
    if (!store.status().message.empty())
      std::printf("store says: %s\n", store.status().message.c_str());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double feederCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
  const double writerCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - feederCpu;
  reportFile(path, days, wall);

  // record() alone when the mapper builds the observations afresh each pass.
  double rebuiltCpu = 0;
  {
    vxtest::TempDir other;
    HistoryStore store(other.path() + "/h.sqlite", 30, options);
    const int runs = 2000;
    for (int p = 0; p < runs; ++p) {
      const double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      std::vector<HistoryObservation> fresh = boardObservations();
      store.record(std::chrono::system_clock::now(), fresh);
      rebuiltCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
      if (p % 500 == 499) store.flush(std::chrono::seconds(60));
    }
    rebuiltCpu /= runs;
  }

  const double probe = probePassCpu();
  const double perRecord = recordCpu / static_cast<double>(passes);
  const double perWriter = writerCpu / static_cast<double>(passes);
  std::printf("CPU of a pass of %d TCP probes on loopback: %.0f us\n", kItems, probe * 1e6);
  std::printf("CPU per pass of recording %zu observations (%d items):\n", obs.size(), kItems);
  std::printf("  record(), observations updated in place: %6.1f us (%.2f %% of the probe pass)\n",
              perRecord * 1e6, 100 * perRecord / probe);
  std::printf("  record(), observations built afresh:     %6.1f us (%.2f %% of the probe pass)\n",
              rebuiltCpu * 1e6, 100 * rebuiltCpu / probe);
  std::printf("  the writer thread:                       %6.1f us (%.2f %% of the probe pass)\n",
              perWriter * 1e6, 100 * perWriter / probe);
  std::printf("  in all (in place):                       %6.1f us (%.2f %% of the probe pass)\n",
              (perRecord + perWriter) * 1e6, 100 * (perRecord + perWriter) / probe);

  std::string error;
  auto reader = HistoryReader::open(path, error);
  if (!reader) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  const auto keys = *reader->keys();
  const HistoryTime end = start + days * kDayMs;
  std::printf("queries on that file (median of 5):\n");
  std::printf("  uptime over 24 h of all %zu keys: %.1f ms\n", keys.size(), medianMs(5, [&] {
                for (const auto& k : keys) reader->uptime(k.id, end - kDayMs, end);
              }));
  std::printf("  uptime over 30 d of all %zu keys: %.1f ms\n", keys.size(), medianMs(5, [&] {
                for (const auto& k : keys) reader->uptime(k.id, end - 30 * kDayMs, end);
              }));
  std::printf("  the last 20 changes of every key: %.1f ms\n", medianMs(5, [&] {
                for (const auto& k : keys) reader->lastChanges(k.id, 20, end);
              }));
  std::printf("  samples of one item over 24 h, thinned to 300 points: %.2f ms\n",
              medianMs(5, [&] { reader->samples(keys[0].id, end - kDayMs, end, 300); }));
  return 0;
}
