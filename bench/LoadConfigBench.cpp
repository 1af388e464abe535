// loadConfig of generated files: files of 10,000 to 40,000 lines, side by
// side with the load as it was (loadConfigBaseline, below); 20,000 items in one
// section each against the same items in 500 sections (the two should stay
// close); and the peak memory of loads whose includes are large.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "config/ConfigLint.h"
#include "config/ConfigLoader.h"
#include "probe/HttpGet.h"
#include "model/TextFields.h"
#include "model/WatchList.h"
#include "tests/support/TestSupport.h"

// ---- the load as it was, for comparison: fields and upper case as new
// strings, the item vector grown without a reserve ----
namespace baseline {
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
std::string oldExtractField(int n, std::string_view text, std::string_view delimiters) {
  if (n < 1 || text.empty()) return {};
  std::size_t start = 0;
  for (int field = 1;; ++field) {
    std::size_t end = text.find_first_of(delimiters, start);
    if (field == n) return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}
std::string oldUpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}
}  // namespace baseline

namespace baseline {
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A page line: "title;URL" or "title;URL;contains=TEXT". The value is the
// whole rest of the line, since the text may hold "=" and ";".
WatchItem pageItem(const std::string& group, std::string_view line) {
  const auto eq = line.find('=');
  const std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
  const std::string title = oldExtractField(1, value, ";");
  const std::string url = oldExtractField(2, value, ";");
  auto bad = [&](const std::string& why) {
    WatchItem item = makePageItem(group, title, url, {});
    item.target.clear();  // never probed: down with the reason until the file is fixed
    item.status = "F";
    item.message = why;
    return item;
  };
  const auto firstSemicolon = value.find(';');
  if (firstSemicolon == std::string::npos)
    return bad("The value \"" + value +
               "\" has no \";\" between the title and the URL (write title;URL).");
  const std::string scheme = oldUpperAscii(url.substr(0, url.find("://") + 3));
  if (scheme != "HTTP://" && scheme != "HTTPS://")
    return bad("The page \"" + url + "\" is no http:// or https:// URL.");
  std::string contains;
  const auto secondSemicolon = value.find(';', firstSemicolon + 1);
  if (secondSemicolon != std::string::npos) {
    const std::string rest = value.substr(secondSemicolon + 1);
    constexpr std::string_view kContains = "CONTAINS=";
    if (oldUpperAscii(rest.substr(0, kContains.size())) == kContains)
      contains = rest.substr(kContains.size());
    else if (!rest.empty())
      return bad("The page line has \"" + rest + "\" after the URL; only contains=TEXT is known.");
  }
  return makePageItem(group, title, url, contains);
}

// Fetches an include and cuts its reply into lines, when they are no more
// than `room`. Only a 2xx reply counts: the body of any other is never taken
// as lines. On failure, `why` says what went wrong, as a phrase.
bool fetchInclude(const std::string& url, std::size_t room, std::vector<std::string>& lines,
                  std::string& why, std::int64_t& certNotAfter, std::stop_token stop) {
  std::string text;
  {
    HttpReply reply = fetchReply(url, std::string(), stop);
    certNotAfter = reply.certNotAfter;
    if (!reply.complete) {
      why = reply.reason;
      return false;
    }
    if (reply.status < 200 || reply.status > 299) {
      why = "HTTP " + std::to_string(reply.status);
      return false;
    }
    text = decodeText(reply.body);
  }
  if (countLines(text) > room) {
    why = "its lines would bring the load past " + std::string(kMaxConfigLinesText) + " lines";
    return false;
  }
  lines = splitLines(text);
  return true;
}
Settings loadConfigBaseline(WatchList& list, const std::string& configFile, std::stop_token stop = {},
                            const std::function<void(const Settings&)>& optionsRead = {}) {
  Settings settings;
  settings.requestedFile = configFile;
  settings.configFile = configFile.empty() ? perUserConfigFile() : configFile;
  if (!configFile.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(configFile, ec))
      throw ConfigError("The configuration file \"" + configFile + "\" does not exist.");
  }
  // May raise; nothing has changed yet.
  const std::optional<std::string> text = readConfigText(settings.configFile);
  const IniDocument ini = IniDocument::fromConfigText(text, settings.configFile);
  if (text) settings.unusedLines = findUnusedLines(*text).size();

  auto readInt = [&](const char* key, int def) {
    return static_cast<int>(ini.readInteger("Options", key, def));
  };
  settings.align = oldUpperAscii(ini.readString("Options", "Align", "Left"));
  settings.width = readInt("Width", 192);
  settings.autoHide = ini.readBool("Options", "AutoHide", false);
  settings.notify = ini.readBool("Options", "Notify", false);
  settings.historyDays = readInt("HistoryDays", kDefaultHistoryDays);
  settings.timeout = readInt("Timeout", 200);
  settings.checkInterval = readInt("CheckInterval", 1000);
  settings.certWarnDays = readInt("CertWarnDays", kDefaultCertWarnDays);
  settings.scale = parseScale(ini.readString("Options", "Scale", "auto")).value_or(0);
  settings.marks = ini.readBool("Options", "Marks", false);
  if (optionsRead) optionsRead(settings);

  // Every line read counts: the file's, a section's lines read again for a
  // later section of the same name, and every include's.
  std::size_t linesRead = ini.lineCount();
  std::vector<bool> walked(ini.sectionCount());
  std::vector<WatchItem> items;
  for (std::size_t s = 0; s < ini.sectionCount(); ++s) {
    // A section of a repeated name reads the lines of the first of that name.
    const std::size_t found = ini.lookupPosition(s);
    const std::vector<std::string>& own = ini.sectionLinesAt(found);
    if (walked[found]) {
      linesRead += own.size();
      if (linesRead > kMaxConfigLines)
        throw ConfigError(configReadError(
            settings.configFile,
            "with the lines its sections of repeated names read again, it has more than " +
                std::string(kMaxConfigLinesText) + " lines"));
    }
    walked[found] = true;
    const std::string group = ini.readStringAt(found, "Title", ini.sectionName(s));
    std::set<std::string> fetched;  // each include URL at most once per section
    int fetches = 0;
    bool overCap = false;  // an include past the cap has been reported
    std::vector<std::string> included;  // lines of this section's includes, in order

    // Key and value are taken before an include appends to `included`.
    auto take = [&](std::string_view line) {
      const std::string key = oldExtractField(1, oldUpperAscii(line), "=");
      const std::string value = oldExtractField(2, line, "=");
      if (startsWith(key, "IMPORT") && !startsWith(key, "IMPORTSTATUS")) {
        // A URL already included in this section adds nothing new.
        if (fetched.count(value) == 0) {
          if (fetches >= kMaxIncludesPerSection) {
            if (!overCap)
              items.push_back(makeFailedInclude(
                  group, value,
                  "The section has more than " + std::to_string(kMaxIncludesPerSection) +
                      " includes: this one and any later ones were not fetched."));
            overCap = true;
          } else {
            fetched.insert(value);
            ++fetches;
            std::vector<std::string> reply;
            std::string why;
            std::int64_t certNotAfter = 0;
            if (fetchInclude(value, kMaxConfigLines - linesRead, reply, why, certNotAfter, stop)) {
              linesRead += reply.size();
              included.insert(included.end(), std::make_move_iterator(reply.begin()),
                              std::make_move_iterator(reply.end()));
              // Its lines count, and a certificate about to end shows as a down row.
              const std::string warning =
                  certificateWarning(certNotAfter, settings.certWarnDays, unixNow());
              if (!warning.empty()) {
                items.push_back(makeFailedInclude(group, value, warning));
                items.back().certNotAfter = certNotAfter;
              }
            } else {
              items.push_back(makeFailedInclude(group, value, "The include failed: " + why + "."));
            }
          }
        }
      }
      if (startsWith(key, "SERVER")) {
        const std::string title = oldExtractField(1, value, ";");
        const std::string target = oldExtractField(2, value, ";");
        // Schemes are case-insensitive: "HTTP://" and "Https://" are URLs too.
        const std::string upperTarget = oldUpperAscii(target);
        if (upperTarget.find("HTTP://") != std::string::npos ||
            upperTarget.find("HTTPS://") != std::string::npos)
          items.push_back(makeHttpAliveItem(group, title, target));
        else if (!value.empty() && value.find(';') == std::string::npos)
          items.push_back(makeBadTcpItem(
              group, title, target,
              "The value \"" + value +
                  "\" has no \";\" between the title and the target (write title;target)."));
        else if (const TcpTarget tcp = parseTcpTarget(target); tcp.error.empty())
          items.push_back(makeTcpItem(group, title, tcp.host, tcp.ports));
        else
          items.push_back(makeBadTcpItem(group, title, target, tcp.error));
      }
      if (startsWith(key, "IMPORTSTATUS")) items.push_back(makeSensorSource(group, value));
      if (startsWith(key, "PAGE")) items.push_back(pageItem(group, line));
    };
    for (const std::string& line : own) take(line);
    // Included lines may include more; the walk goes on to the last appended.
    for (std::size_t i = 0; i < included.size(); ++i) take(std::string(included[i]));
  }
  list.replace(std::move(items));
  return settings;
}
}  // namespace baseline

namespace {

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A file of `lines` lines: [Options], then groups of 48 servers with a title.
std::string writeLinesFile(const vxtest::TempDir& dir, int lines) {
  const std::string file = dir.path() + "/Vexilor.ini";
  std::ofstream f(file);
  f << "[Options]\nTimeout=200\nCheckInterval=1000\n";
  int written = 3;
  for (int g = 0; written < lines; ++g) {
    f << "[Group" << g << "]\nTitle=Group number " << g << "\n";
    written += 2;
    for (int i = 0; i < 48 && written < lines; ++i, ++written) {
      if (i % 3 == 0)
        f << "Server" << i << "=Web " << i << ";http://host" << i << ".example:8080/alive\n";
      else
        f << "Server" << i << "=Host " << i << ";host" << i << ".example:22,80,443\n";
    }
  }
  return file;
}

// state.range(0) lines, by the load of today and by the load as it was
// (loadConfigBaseline), in one process: run with
// --benchmark_enable_random_interleaving=true for rounds that alternate.
template <Settings (*Load)(WatchList&, const std::string&, std::stop_token,
                           const std::function<void(const Settings&)>&)>
void loadLines(benchmark::State& state) {
  vxtest::TempDir dir;
  const std::string file = writeLinesFile(dir, static_cast<int>(state.range(0)));
  WatchList list;
  for (auto _ : state) {
    const Settings settings = Load(list, file, {}, {});
    benchmark::DoNotOptimize(settings.width);
    benchmark::DoNotOptimize(list.size());
  }
  state.counters["items"] = static_cast<double>(list.size());
  state.counters["us_per_line"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
Settings loadToday(WatchList& list, const std::string& file, std::stop_token stop,
                   const std::function<void(const Settings&)>& optionsRead) {
  return loadConfig(list, file, stop, optionsRead);
}
void BM_LoadConfig(benchmark::State& state) { loadLines<loadToday>(state); }
void BM_LoadConfigBaseline(benchmark::State& state) {
  loadLines<baseline::loadConfigBaseline>(state);
}
BENCHMARK(BM_LoadConfig)
    ->ArgName("lines")
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoadConfigBaseline)
    ->ArgName("lines")
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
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
