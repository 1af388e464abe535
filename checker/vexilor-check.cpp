// vexilor-check: loads a configuration, optionally probes it, and reports.
// Exit status: 0 everything up, 2 something down, 3 something not checked,
// wrong arguments, an unreadable or missing configuration or a report that
// cannot be written (the monitoring-plugin codes: 3 is "unknown"). With
// --lint: 0 when the loader uses every line, 1 when it does not, 3 as above.
// With --history: 0, or 3 when there is no history file or it cannot be read.
// --ack, --silence and --unack change the acknowledgements (kept in the
// history file): 0 done, 3 refused; --unack 1 when nothing by that name is in
// force. --acks lists them: 0, or 3 when the file cannot be read.
// --serve runs until SIGTERM or SIGINT (then 0), serving the state over
// HTTP; 3 when it cannot start.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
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
#include "store/AckStore.h"
#include "engine/CheckThread.h"
#include "config/ConfigLint.h"
#include "config/ConfigLoader.h"
#include "store/HistoryReader.h"
#include "probe/HttpGet.h"
#include "platform/PlatformPaths.h"
#include "platform/AtomicWrite.h"
#include "checker/BoardPng.h"
#include "checker/CheckReport.h"
#include "checker/CheckServer.h"
#include "checker/HistoryReport.h"

namespace {
constexpr int kExitOk = 0, kExitLintFound = 1, kExitNothing = 1, kExitDown = 2, kExitUsage = 3, kExitUnknown = 3;

const char kUsage[] =
    "usage: vexilor-check [--config FILE] [--passes N] [--json | --prometheus]\n"
    "                     [--output FILE]\n"
    "                     [--png FILE [--layout dashboard|sidebar|dock] [--size WxH]]\n"
    "       vexilor-check --serve [ADDR:]PORT [--config FILE]\n"
    "       vexilor-check --lint [--config FILE]\n"
    "       vexilor-check --history [--since 24h|7d|30d|Nh|Nd] [--json] [--output FILE]\n"
    "       vexilor-check --ack GROUP/TITLE[:PORT] [--for DURATION] [--note TEXT]\n"
    "                     [--config FILE]\n"
    "       vexilor-check --silence GROUP|'*' --for DURATION [--note TEXT] [--config FILE]\n"
    "       vexilor-check --unack NAME\n"
    "       vexilor-check --acks [--json]\n"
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
    "  --serve [ADDR:]PORT  check without end and serve the last pass over HTTP:\n"
    "                 /metrics (Prometheus), /status.json, /sensors (for\n"
    "                 ImportStatus= lines), /healthz; on 127.0.0.1 unless an\n"
    "                 address is given ([::1]:PORT for IPv6); the configuration\n"
    "                 is reloaded when it changes and on SIGHUP\n"
    "  --lint         list the lines the loader does not use, with a guess at\n"
    "                 what was meant (exit 1 when there are any)\n"
    "  --history      print from the history file what the window programs\n"
    "                 recorded: per item and port the share of time up, the\n"
    "                 changes and the last change with its reason\n"
    "  --since W      the window of --history: N hours (Nh) or days (Nd) back\n"
    "                 from now (default 24h)\n"
    "  --ack NAME     acknowledge a down item (GROUP/TITLE) or one down TCP port\n"
    "                 of it (GROUP/TITLE:PORT, the port as written): it counts as\n"
    "                 neither up nor down until it is up again, its reason\n"
    "                 changes, or the time given with --for\n"
    "  --silence G    silence the group G, or everything ('*'), for the time given\n"
    "                 with --for: its down items count as acknowledged\n"
    "  --for D        how long: up (until up again; --ack only, the default),\n"
    "                 or Nm, Nh, Nd (minutes, hours, days)\n"
    "  --note TEXT    a note kept with the acknowledgement or silence\n"
    "  --unack NAME   end what NAME acknowledges or silences: GROUP/TITLE (with\n"
    "                 its ports), GROUP/TITLE:PORT, GROUP or '*' (exit 1 when\n"
    "                 nothing by that name is in force)\n"
    "  --acks         list the acknowledgements and silences in force\n";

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
  // Acknowledgements: at most one command, with its own options.
  std::string ackCommand;  // "--ack", "--silence", "--unack" or "--acks"
  std::string ackName;
  bool ackCommands = false;  // more than one command given
  std::string forText;
  bool forGiven = false;
  std::string note;
  bool noteGiven = false;
  bool notForAcks = false;  // an option of the check run given
  std::string serve;  // [ADDR:]PORT
  bool notForServe = false;  // an option --serve does not take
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

// How long the acknowledgements may take to be read or written.
constexpr std::chrono::seconds kAckWait{5};

// Loads the configuration of a check run: --config FILE, else the per-user
// file. False, with a message on stderr, when it cannot be had.
bool loadConfiguration(const std::string& configFile, WatchList& list, Settings& settings) {
  try {
    // Without --config, a per-user file that cannot be had (no template, a
    // read-only folder) is an error, not an empty board that is "OK".
    settings = loadConfig(list, configFile.empty() ? existingPerUserConfigFile() : configFile);
    if (configFile.empty()) settings.requestedFile.clear();
    return true;
  } catch (const ConfigError& e) {
    std::cerr << "vexilor-check: " << e.what() << "\n";
    return false;
  }
}

std::shared_ptr<AckStore> makeAckStore() {
  AckStoreOptions options;
  options.printMessages = false;  // said here, with this program's name
  return std::make_shared<AckStore>(historyFilePath(), options);
}

// The acknowledgements a check run applies, read once before it starts; none
// (with a message) when they cannot be read: nothing passes for known then.
std::shared_ptr<AckStore> openAcknowledgements() {
  std::shared_ptr<AckStore> acks = makeAckStore();
  if (!acks->waitForRead(kAckWait) || !acks->problem().empty()) {
    const std::string problem = acks->problem();
    std::cerr << "vexilor-check: "
              << (problem.empty() ? "the acknowledgements in " + acks->path() +
                                        " could not be read in time."
                                  : problem)
              << " Nothing counts as acknowledged.\n";
    acks->stop();
    return nullptr;
  }
  return acks;
}

// Waits until the store's changes are in the file; false, with a message,
// when they cannot be written (an add given up says why in problem(), or
// the file was locked).
bool writeAcknowledgements(AckStore& acks) {
  if (acks.flush(kAckWait)) return true;
  std::string problem = acks.problem();
  if (problem.empty() && acks.locked())
    problem = "The acknowledgements cannot be kept: " + acks.path() +
              " is locked by another program.";
  std::cerr << "vexilor-check: "
            << (problem.empty() ? "the acknowledgements could not be written to " + acks.path() +
                                      " in time."
                                : problem)
            << "\n";
  return false;
}

// What an acknowledgement is about, told apart from what prints the same
// name: its kind, title, group and target, and the port.
std::string subjectText(const Acknowledgement& ack) {
  switch (ack.scope) {
    case AckScope::Everything:
      return "the silence of everything";
    case AckScope::Group:
      return "the silence of group \"" + plainReportText(ack.key.group) + "\"";
    case AckScope::Item:
      break;
  }
  std::string kind;
  switch (ack.key.kind) {
    case ItemKind::TcpPorts: kind = "TCP item"; break;
    case ItemKind::HttpAlive: kind = "HTTP item"; break;
    case ItemKind::WebPage: kind = "web page"; break;
    case ItemKind::SensorSource: kind = "import-status source"; break;
    case ItemKind::Sensor: kind = "sensor"; break;
  }
  std::string text = ack.key.port.empty() ? "the " : "port " + plainReportText(ack.key.port) + " of the ";
  text += kind + " \"" +
          plainReportText(ack.key.kind == ItemKind::SensorSource ? ack.key.target : ack.key.title) +
          "\" in group \"" + plainReportText(ack.key.group) + "\"";
  if (ack.key.kind != ItemKind::SensorSource)
    text += " (" + plainReportText(ack.key.target) + ")";
  return text;
}

// "NAME names more than one ...: A; B." when the subjects differ.
std::string ambiguityText(const std::string& name, const std::vector<Acknowledgement>& subjects) {
  std::string text = plainReportText(name) + " names " + std::to_string(subjects.size()) +
                     " different things: ";
  for (std::size_t i = 0; i < subjects.size(); ++i)
    text += (i > 0 ? "; " : "") + subjectText(subjects[i]);
  return text + ".";
}

// " until up" or " until 2026-05-01 10:00:00".
std::string untilText(std::int64_t untilMs) {
  return " until " + (untilMs > 0 ? localTimeText(untilMs) : std::string("up"));
}

std::int64_t nowMs() { return toHistoryTime(std::chrono::system_clock::now()); }

// --ack NAME: one pass, then the named item (or port), which must be down, is
// acknowledged with its reason now.
int acknowledge(const CommandLine& opt) {
  const auto duration = parseAckDuration(opt.forText.empty() ? "up" : opt.forText);
  if (!duration) return usage("--for needs up, or a number of minutes, hours or days (30m, 4h, 1d) of at "
                 "most 3650 days.");
  httpGlobalInit();
  WatchList list;
  Settings settings;
  if (!loadConfiguration(opt.config, list, settings)) return kExitUsage;
  CheckThread thread;
  thread.setMaxPasses(1);
  thread.start(list.take(), settings);
  thread.join();
  const BoardSnapshotPtr board = thread.snapshot();

  // A group or title may hold "/" or ":": each item's own name is compared.
  std::vector<Acknowledgement> acks;
  std::string refusal;
  const std::int64_t now = nowMs();
  const std::int64_t until = *duration > 0 ? now + *duration : 0;
  bool found = false;
  // A port listed twice is one subject.
  const auto addOnce = [&](Acknowledgement ack) {
    for (const Acknowledgement& a : acks)
      if (a.sameSubject(ack)) return;
    acks.push_back(std::move(ack));
  };
  for (const WatchItem& item : board->items) {
    if (itemName(item) == opt.ackName) {
      found = true;
      if (isItemDown(item))
        addOnce(acknowledgeItem(item, now, until, opt.note));
      else if (refusal.empty())
        refusal = itemState(item) == ItemState::Up ? " is up" : " was not checked";
      continue;
    }
    for (const PortResult& r : item.portResults) {
      if (itemName(item, r.port) != opt.ackName) continue;
      found = true;
      if (!r.up)
        addOnce(acknowledgeItem(item, now, until, opt.note, r.port));
      else if (refusal.empty())
        refusal = " is up";
    }
  }
  if (!found) {
    std::cerr << "vexilor-check: there is no item " << opt.ackName << " in "
              << settings.configFile << " (names are GROUP/TITLE or GROUP/TITLE:PORT).\n";
    return kExitUsage;
  }
  // Two things that print the same name (a title holding "/" or ":") are
  // never acknowledged together by it.
  std::vector<Acknowledgement> named;
  for (const WatchItem& item : board->items) {
    if (itemName(item) == opt.ackName) named.push_back(acknowledgeItem(item, now, until, {}));
    for (const PortResult& r : item.portResults)
      if (itemName(item, r.port) == opt.ackName)
        named.push_back(acknowledgeItem(item, now, until, {}, r.port));
  }
  std::vector<Acknowledgement> subjects;
  for (const Acknowledgement& a : named)
    if (std::none_of(subjects.begin(), subjects.end(),
                     [&](const Acknowledgement& s) { return s.sameSubject(a); }))
      subjects.push_back(a);
  if (subjects.size() > 1) {
    std::cerr << "vexilor-check: " << ambiguityText(opt.ackName, subjects)
              << " Give them titles that differ in " << settings.configFile
              << ", or acknowledge the one meant from a window.\n";
    return kExitUsage;
  }
  if (acks.empty()) {
    std::cerr << "vexilor-check: " << opt.ackName << refusal
              << "; only a down item can be acknowledged.\n";
    return kExitUsage;
  }
  const std::shared_ptr<AckStore> store = makeAckStore();
  for (const Acknowledgement& ack : acks) store->add(ack);
  if (!writeAcknowledgements(*store)) return kExitUsage;
  store->stop();
  for (const Acknowledgement& ack : acks)
    std::cout << "Acknowledged " << plainReportText(acknowledgementName(ack))
              << untilText(ack.untilMs) << ": " << plainReportText(ack.reason) << "\n";
  return kExitOk;
}

// --silence GROUP|'*': a group of the configuration, or everything, for a while.
int silenceGroup(const CommandLine& opt) {
  const auto duration = opt.forGiven ? parseAckDuration(opt.forText) : std::nullopt;
  if (!opt.forGiven || (duration && *duration == 0))
    return usage("--silence needs --for with a number of minutes, hours or days (30m, 4h, 1d).");
  if (!duration)
    return usage("--for needs a number of minutes, hours or days (30m, 4h, 1d) of at most 3650 "
                 "days.");
  const bool everything = opt.ackName == "*";
  if (!everything) {
    httpGlobalInit();  // includes are fetched: their groups count too
    WatchList list;
    Settings settings;
    if (!loadConfiguration(opt.config, list, settings)) return kExitUsage;
    bool known = false;
    for (const WatchItem& item : list.items()) known = known || item.group == opt.ackName;
    if (!known) {
      std::cerr << "vexilor-check: there is no group " << opt.ackName << " in "
                << settings.configFile << ".\n";
      return kExitUsage;
    }
  }
  const std::int64_t now = nowMs();
  const Acknowledgement ack =
      silence(everything ? std::string() : opt.ackName, now, now + *duration, opt.note);
  const std::shared_ptr<AckStore> store = makeAckStore();
  store->add(ack);
  if (!writeAcknowledgements(*store)) return kExitUsage;
  store->stop();
  std::cout << "Silenced " << (everything ? "everything" : plainReportText(opt.ackName))
            << untilText(ack.untilMs) << "\n";
  return kExitOk;
}

// The store, read; null (with a message) when the file cannot be read,
// also when another program holds it locked longer than the wait.
std::shared_ptr<AckStore> readAckStore() {
  std::shared_ptr<AckStore> store = makeAckStore();
  if (store->waitForRead(kAckWait) && store->problem().empty()) return store;
  const std::string problem = store->problem();
  std::cerr << "vexilor-check: "
            << (!problem.empty() ? problem
                : store->locked()
                    ? "the acknowledgements in " + store->path() +
                          " could not be read: another program has held the file locked for " +
                          std::to_string(kAckWait.count()) + " s."
                    : "the acknowledgements in " + store->path() + " could not be read in time.")
            << "\n";
  return nullptr;
}

// --unack NAME: ends every acknowledgement or silence by that name (an item's
// name covers its ports too).
int unacknowledge(const CommandLine& opt) {
  const std::shared_ptr<AckStore> store = readAckStore();
  if (!store) return kExitUnknown;
  const AcknowledgementSet current = store->current();
  std::vector<Acknowledgement> ended;
  for (const Acknowledgement& ack : *current) {
    Acknowledgement ofItem = ack;
    ofItem.key.port.clear();
    if (acknowledgementName(ack) == opt.ackName ||
        (ack.scope == AckScope::Item && acknowledgementName(ofItem) == opt.ackName))
      ended.push_back(ack);
  }
  if (ended.empty()) {
    std::cerr << "vexilor-check: nothing by the name " << opt.ackName
              << " is acknowledged or silenced (vexilor-check --acks lists what is).\n";
    return kExitNothing;
  }
  // An item's name ends its ports' acknowledgements too; two things that
  // print the same name are never ended together by it.
  std::vector<Acknowledgement> subjects;
  for (const Acknowledgement& ack : ended) {
    Acknowledgement ofItem = ack;
    if (acknowledgementName(ack) != opt.ackName) ofItem.key.port.clear();
    if (std::none_of(subjects.begin(), subjects.end(),
                     [&](const Acknowledgement& s) { return s.sameSubject(ofItem); }))
      subjects.push_back(ofItem);
  }
  if (subjects.size() > 1) {
    std::cerr << "vexilor-check: " << ambiguityText(opt.ackName, subjects)
              << " End the one meant in a window's list \"Acknowledged and silenced...\", or "
                 "give the items titles that differ.\n";
    return kExitUsage;
  }
  for (const Acknowledgement& ack : ended) store->end(ack);
  if (!writeAcknowledgements(*store)) return kExitUsage;
  store->stop();
  for (const Acknowledgement& ack : ended)
    std::cout << (ack.scope == AckScope::Item       ? "Ended the acknowledgement of "
                  : ack.scope == AckScope::Everything ? "Ended the silence of everything"
                                                      : "Ended the silence of ")
              << (ack.scope == AckScope::Everything ? ""
                                                    : plainReportText(acknowledgementName(ack)))
              << "\n";
  return kExitOk;
}

// --acks: what is in force.
int listAcknowledgements(const CommandLine& opt) {
  const std::shared_ptr<AckStore> store = readAckStore();
  if (!store) return kExitUnknown;
  const AcknowledgementSet current = store->current();
  store->stop();
  const std::string report = opt.json ? acknowledgementsJson(store->path(), *current)
                                      : acknowledgementsText(store->path(), *current);
  return deliver({}, report) ? kExitOk : kExitUsage;
}

// One of --ack, --silence, --unack and --acks, with only the options it takes.
int acknowledgementCommand(const CommandLine& opt) {
  const std::string& cmd = opt.ackCommand;
  if (opt.ackCommands) return usage("choose one of --ack, --silence, --unack and --acks.");
  if (opt.notForAcks)
    return usage(cmd + " cannot be combined with the options of a check or report.");
  const bool sets = cmd == "--ack" || cmd == "--silence";
  if (!sets && (opt.forGiven || opt.noteGiven || !opt.config.empty()))
    return usage(cmd + " takes no --for, --note or --config.");
  if (opt.json && cmd != "--acks") return usage("--json goes with --acks only here.");
  if (cmd == "--ack") return acknowledge(opt);
  if (cmd == "--silence") return silenceGroup(opt);
  if (cmd == "--unack") return unacknowledge(opt);
  return listAcknowledgements(opt);
}

// What identifies a file's version: a change of the file itself, or of the
// link that names it, changes it.
struct FileFingerprint {
  dev_t dev = 0, linkDev = 0;
  ino_t ino = 0, linkIno = 0;
  off_t size = -1;
  std::int64_t mtimeNs = 0, ctimeNs = 0, linkCtimeNs = 0;
  bool operator==(const FileFingerprint&) const = default;
};

FileFingerprint fingerprint(const std::string& path) {
  FileFingerprint f;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtimeNs = ns(st.st_mtim);
    f.ctimeNs = ns(st.st_ctim);
  }
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) {
    f.linkDev = st.st_dev;
    f.linkIno = st.st_ino;
    f.linkCtimeNs = ns(st.st_ctim);
  }
  return f;
}

// --serve [ADDR:]PORT: the check thread without end, its last snapshot over
// HTTP, the configuration reloaded when its file changes (looked at once a
// second) or on SIGHUP; SIGTERM and SIGINT stop the server, then the checks.
int serve(const CommandLine& opt) {
  std::string error;
  const auto address = parseServeAddress(opt.serve, error);
  if (!address) return usage("--serve: " + error);
  // Blocked here, before any thread starts, so that every thread inherits
  // the mask and only the wait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client gone mid-reply is the server's to notice, never a signal's.
  std::signal(SIGPIPE, SIG_IGN);

  httpGlobalInit();
  WatchList list;
  Settings settings;
  if (!loadConfiguration(opt.config, list, settings)) return kExitUsage;
  const std::string watched = settings.configFile;

  CheckThread thread;
  // Kept for the server's whole life: a file that cannot be read now is
  // read once it can (the store looks again by itself).
  const std::shared_ptr<AckStore> acks = makeAckStore();
  if (!acks->waitForRead(std::chrono::seconds(1)) || !acks->problem().empty()) {
    const std::string problem = acks->problem();
    std::cerr << "vexilor-check: "
              << (!problem.empty() ? problem
                  : acks->locked()
                      ? "the acknowledgements in " + acks->path() +
                            " are locked by another program."
                      : "the acknowledgements in " + acks->path() + " could not be read yet.")
              << " Nothing counts as acknowledged until they can be read.\n";
  }
  thread.setAcknowledgements(acks);
  CheckServer server(thread, kVersionText);
  if (!server.start(*address, error)) {
    std::cerr << "vexilor-check: " << error << "\n";
    acks->stop();
    return kExitUsage;
  }
  thread.start(list.take(), settings);
  if (!address->loopback())
    std::cerr << "vexilor-check: serving on " << address->url(server.port())
              << ", beyond this machine: the replies name every target and why it is down, "
                 "to anyone who asks. Put a reverse proxy with TLS and authentication in front.\n";
  std::cout << "vexilor-check: serving " << address->url(server.port()) << " for " << watched
            << std::endl;

  FileFingerprint last = fingerprint(watched);
  for (;;) {
    const timespec second{1, 0};
    const int signal = sigtimedwait(&signals, nullptr, &second);
    if (signal == SIGTERM || signal == SIGINT) break;
    const FileFingerprint now = fingerprint(watched);
    if (signal == SIGHUP || now != last) thread.requestReload();
    last = now;
  }
  server.stop();
  thread.requestStop();
  thread.join();
  if (!acks->flush(kAckWait))
    std::cerr << "vexilor-check: the acknowledgements that ended could not be written"
              << (acks->problem().empty() ? "." : ": " + acks->problem()) << "\n";
  acks->stop();
  return kExitOk;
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
    if (a != "--config" && a != "--json" && a != "--for" && a != "--note" && a != "--ack" &&
        a != "--silence" && a != "--unack" && a != "--acks")
      opt.notForAcks = true;
    if (a != "--serve" && a != "--config") opt.notForServe = true;
    if (a == "--serve") {
      if (!value(opt.serve) || opt.serve.empty()) return usage("--serve needs [ADDR:]PORT.");
    } else if (a == "--lint") {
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
        return usage("--since needs a number of hours or days, such as 24h, 7d or 30d, of at "
                     "most 3650 days.");
      opt.sinceMs = *window;
      opt.sinceGiven = true;
    } else if (a == "--ack" || a == "--silence" || a == "--unack" || a == "--acks") {
      if (!opt.ackCommand.empty()) opt.ackCommands = true;
      opt.ackCommand = a;
      if (a != "--acks" && (!value(opt.ackName) || opt.ackName.empty()))
        return usage(a + " needs a name.");
    } else if (a == "--for") {
      if (!value(opt.forText)) return usage("--for needs a duration: up, or Nm, Nh or Nd.");
      opt.forGiven = true;
    } else if (a == "--note") {
      if (!value(opt.note)) return usage("--note needs a text.");
      opt.noteGiven = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else {
      return usage("unknown argument \"" + a + "\".");
    }
  }

  if (!opt.serve.empty()) {
    if (opt.notForServe) return usage("--serve takes no other option but --config.");
    return serve(opt);
  }
  if (!opt.ackCommand.empty()) return acknowledgementCommand(opt);
  if (opt.forGiven || opt.noteGiven) return usage("--for and --note need --ack or --silence.");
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
  if (!loadConfiguration(opt.config, list, settings)) return kExitUsage;

  BoardSnapshotPtr board;
  std::optional<double> lastPassAge;
  if (opt.passes > 0) {
    // The real check thread, N passes with the configured pauses; it ends on
    // its own after the last pass, and its last snapshot is the result.
    // A failed reload (none is requested here) would be written to stderr.
    CheckThread thread;
    thread.setMaxPasses(opt.passes);
    const std::shared_ptr<AckStore> acks = openAcknowledgements();
    if (acks) thread.setAcknowledgements(acks);
    thread.start(list.take(), settings);
    thread.join();
    board = thread.snapshot();
    if (const auto age = thread.lastPassAge())
      lastPassAge = std::chrono::duration<double>(*age).count();
    if (acks) {
      // What the results ended (up again, another reason) is ended in the file too.
      if (!acks->flush(kAckWait))
        std::cerr << "vexilor-check: the acknowledgements that ended could not be written"
                  << (acks->problem().empty() ? "." : ": " + acks->problem()) << "\n";
      acks->stop();
    }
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
