// vexilor-check: loads a configuration, optionally probes it, and reports.
// Exit status: 0 everything up, 2 something down, 3 something not checked,
// wrong arguments, an unreadable or missing configuration or a report that
// cannot be written (the monitoring-plugin codes: 3 is "unknown"). With
// --lint: 0 when the loader uses every line, 1 when it does not, 3 as above.
// With --history: 0, or 3 when there is no history file or it cannot be read.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "Version.h"
#include "core/CheckThread.h"
#include "core/ConfigLint.h"
#include "core/ConfigLoader.h"
#include "core/HistoryReader.h"
#include "core/HttpGet.h"
#include "platform/PlatformPaths.h"
#include "tools/AtomicWrite.h"
#include "tools/BoardPng.h"
#include "tools/CheckReport.h"
#include "tools/HistoryReport.h"

namespace {
constexpr int kExitOk = 0, kExitLintFound = 1, kExitDown = 2, kExitUsage = 3, kExitUnknown = 3;

const char kUsage[] =
    "usage: vexilor-check [--config FILE] [--passes N] [--json | --prometheus]\n"
    "                     [--output FILE]\n"
    "                     [--png FILE [--layout dashboard|sidebar|dock] [--size WxH]]\n"
    "       vexilor-check --lint [--config FILE]\n"
    "       vexilor-check --history [--since 24h|7d|30d|Nh|Nd] [--json] [--output FILE]\n"
    "       vexilor-check --version | --help\n"
    "  --config FILE  load FILE instead of the per-user configuration\n"
    "  --passes N     probe everything N times before reporting (0: only load; default 1)\n"
    "  --json         print the state as one JSON object\n"
    "  --prometheus   print the state in the Prometheus text format\n"
    "  --output FILE  write the report to FILE (replaced atomically) instead of\n"
    "                 standard output\n"
    "  --png FILE     also draw the board as that window shows it into a PNG file\n"
    "  --layout L     the window to draw: dashboard (default), sidebar or dock\n"
    "  --size WxH     picture size in pixels (default 1340x930 for the dashboard,\n"
    "                 the configured Width x 930 for the others)\n"
    "  --lint         list the lines the loader does not use, with a guess at\n"
    "                 what was meant (exit 1 when there are any)\n"
    "  --history      print from the history file what the window programs\n"
    "                 recorded: per item and port the share of time up, the\n"
    "                 changes and the last change with its reason\n"
    "  --since W      the window of --history: N hours (Nh) or days (Nd) back\n"
    "                 from now (default 24h)\n";

struct CommandLine {
  std::string config;
  long passes = 1;
  bool json = false;
  bool prometheus = false;
  std::string output;
  BoardPngOptions png;
  bool pngShape = false;  // --layout or --size given
  bool lint = false;
  bool reportOptions = false;  // any option of a check run given
  bool history = false;
  std::string since = "24h";
  HistoryTime sinceMs = 0;
  bool sinceGiven = false;
  bool notForHistory = false;  // an option --history does not take
};

int usage(const std::string& why) {
  std::cerr << "vexilor-check: " << why << "\n" << kUsage;
  return kExitUsage;
}

enum class Count { Ok, NotANumber, TooLarge };

// A whole number of 0 or more, up to the largest `long`.
Count parseCount(const std::string& s, long& out) {
  if (s.empty()) return Count::NotANumber;
  for (char c : s)
    if (c < '0' || c > '9') return Count::NotANumber;
  long value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error == std::errc::result_out_of_range) return Count::TooLarge;
  if (error != std::errc() || end != s.data() + s.size()) return Count::NotANumber;
  out = value;
  return Count::Ok;
}

// Lists the lines of the file that the loader does not use.
int lint(const std::string& configFile) {
  std::vector<UnusedLine> unused;
  std::string file;
  try {
    file = configFile.empty() ? existingPerUserConfigFile() : configFile;
    unused = lintConfigFile(file);
  } catch (const ConfigError& e) {
    std::cerr << "vexilor-check: " << e.what() << "\n";
    return kExitUsage;
  }
  for (const UnusedLine& line : unused) std::cout << file << ":" << describeUnusedLine(line) << "\n";
  if (unused.empty())
    std::cout << "The loader uses every line of " << file << ".\n";
  else
    std::cout << unused.size() << (unused.size() == 1 ? " line" : " lines")
              << " not understood in " << file << ".\n";
  std::cout.flush();
  if (!std::cout) return kExitUsage;
  return unused.empty() ? kExitOk : kExitLintFound;
}

// Writes a report to the output file (replaced atomically) or standard
// output. False, with a message on stderr, when it cannot.
bool deliver(const std::string& output, const std::string& report) {
  if (!output.empty()) {
    if (const std::string error = writeFileAtomically(output, report); !error.empty()) {
      std::cerr << "vexilor-check: " << error << "\n";
      return false;
    }
    return true;
  }
  errno = 0;
  std::cout << report;
  std::cout.flush();
  if (!std::cout) {
    // A report nobody can read must not pass for a good one.
    std::cerr << "vexilor-check: the report cannot be written to standard output"
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << ".\n";
    return false;
  }
  return true;
}

// Prints each item's history over the window from the history file.
int history(const CommandLine& opt) {
  const std::string file = historyFilePath();
  if (struct stat st {}; ::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    std::cerr << "vexilor-check: there is no history file at " << file
              << ": the window programs record one while they run, unless HistoryDays=0.\n";
    return kExitUnknown;
  }
  std::string error;
  auto reader = HistoryReader::open(file, error);
  if (!reader) {
    std::cerr << "vexilor-check: " << error << "\n";
    return kExitUnknown;
  }
  const HistoryTime to = toHistoryTime(std::chrono::system_clock::now());
  const HistoryTime from = to - opt.sinceMs;
  const auto rows = readHistoryReport(*reader, from, to);
  if (!rows) {
    std::cerr << "vexilor-check: " << reader->error() << "\n";
    return kExitUnknown;
  }
  const std::string report = opt.json ? historyReportJson(file, opt.since, from, to, *rows)
                                      : historyReportText(file, opt.since, from, *rows);
  return deliver(opt.output, report) ? kExitOk : kExitUsage;
}
}  // namespace

int main(int argc, char** argv) {
  CommandLine opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a != "--config" && a != "--lint") opt.reportOptions = true;
    if (a != "--history" && a != "--since" && a != "--json" && a != "--output")
      opt.notForHistory = true;
    if (a == "--lint") {
      opt.lint = true;
    } else if (a == "--json") {
      opt.json = true;
    } else if (a == "--prometheus") {
      opt.prometheus = true;
    } else if (a == "--output") {
      if (!value(opt.output) || opt.output.empty()) return usage("--output needs a file name.");
    } else if (a == "--version") {
      std::cout << "vexilor-check " << kVersionText << "\n";
      return kExitOk;
    } else if (a == "--config") {
      if (!value(opt.config) || opt.config.empty()) return usage("--config needs a file name.");
    } else if (a == "--passes") {
      const Count c = value(v) ? parseCount(v, opt.passes) : Count::NotANumber;
      if (c == Count::TooLarge)
        return usage("--passes is at most " + std::to_string(std::numeric_limits<long>::max()) +
                     ".");
      if (c != Count::Ok) return usage("--passes needs a whole number of 0 or more.");
    } else if (a == "--png") {
      if (!value(opt.png.file) || opt.png.file.empty()) return usage("--png needs a file name.");
    } else if (a == "--layout") {
      const auto layout = value(v) ? parseBoardLayout(v) : std::nullopt;
      if (!layout) return usage("--layout needs dashboard, sidebar or dock.");
      opt.png.layout = *layout;
      opt.pngShape = true;
    } else if (a == "--size") {
      if (!value(v) || !parseBoardSize(v, opt.png.width, opt.png.height))
        return usage("--size needs WIDTHxHEIGHT, each from 1 to " +
                     std::to_string(kMaxBoardPngSide) + " pixels, such as 1340x930.");
      opt.pngShape = true;
    } else if (a == "--history") {
      opt.history = true;
    } else if (a == "--since") {
      const auto window = value(opt.since) ? parseHistoryWindow(opt.since) : std::nullopt;
      if (!window)
        return usage("--since needs a number of hours or days, such as 24h, 7d or 30d.");
      opt.sinceMs = *window;
      opt.sinceGiven = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else {
      return usage("unknown argument \"" + a + "\".");
    }
  }

  if (opt.history) {
    if (opt.notForHistory) return usage("--history takes only --since, --json and --output.");
    if (!opt.sinceGiven) opt.sinceMs = *parseHistoryWindow(opt.since);
    return history(opt);
  }
  if (opt.sinceGiven) return usage("--since needs --history.");
  if (opt.lint) {
    if (opt.reportOptions) return usage("--lint takes no other option but --config.");
    return lint(opt.config);
  }
  if (opt.png.file.empty() && opt.pngShape) return usage("--layout and --size need --png.");
  if (opt.json && opt.prometheus) return usage("choose one of --json and --prometheus.");

  httpGlobalInit();
  WatchList list;
  Settings settings;
  try {
    // Without --config, a per-user file that cannot be had (no template, a
    // read-only folder) is an error, not an empty board that is "OK".
    settings = loadConfig(list, opt.config.empty() ? existingPerUserConfigFile() : opt.config);
    if (opt.config.empty()) settings.requestedFile.clear();
  } catch (const ConfigError& e) {
    std::cerr << "vexilor-check: " << e.what() << "\n";
    return kExitUsage;
  }

  BoardSnapshotPtr board;
  std::optional<double> lastPassAge;
  if (opt.passes > 0) {
    // The real check thread, N passes with the configured pauses; it ends on
    // its own after the last pass, and its last snapshot is the result.
    // A failed reload (none is requested here) would be written to stderr.
    CheckThread thread;
    thread.setMaxPasses(opt.passes);
    thread.start(list.take(), settings);
    thread.join();
    board = thread.snapshot();
    if (const auto age = thread.lastPassAge())
      lastPassAge = std::chrono::duration<double>(*age).count();
  } else {
    board = makeBoardSnapshot(list.take());
  }

  const long long passes = board->passes;
  const std::vector<WatchItem>& items = board->items;
  const std::string report =
      opt.json         ? reportJson(settings, passes, items, lastPassAge)
      : opt.prometheus ? reportPrometheus(items, passes, static_cast<long long>(std::time(nullptr)))
                       : reportText(items);
  if (!deliver(opt.output, report)) return kExitUsage;
  if (!opt.png.file.empty()) {
    if (const std::string error = writeBoardPng(opt.png, settings, items, passes > 0);
        !error.empty()) {
      std::cerr << "vexilor-check: " << error << "\n";
      return kExitUsage;
    }
  }
  if (board->counts.down > 0) return kExitDown;
  // Not checked is not up: only --passes 0 (or a stopped probe) leaves items so.
  if (board->counts.unknown > 0) return kExitUnknown;
  return kExitOk;
}
