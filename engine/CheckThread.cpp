#include "engine/CheckThread.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <queue>
#include <thread>

#include "model/TextFields.h"
#include "probe/HttpGet.h"

namespace {
std::int64_t toNs(CheckThread::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

CheckThread::Clock::time_point fromNs(std::int64_t ns) {
  return CheckThread::Clock::time_point(
      std::chrono::duration_cast<CheckThread::Clock::duration>(std::chrono::nanoseconds(ns)));
}

// The most connections in flight: the setting, but never more than the
// descriptor limit leaves beside what the program has open and a reserve.
std::size_t inFlightLimit(int setting) {
  std::size_t limit = setting > 0 ? static_cast<std::size_t>(setting) : kDefaultMaxInFlight;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    constexpr std::size_t kReserve = 64;
    std::size_t open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++open;
    const auto soft = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t room = soft > open + kReserve ? soft - open - kReserve : 1;
    limit = std::min(limit, room);
  }
  return std::max<std::size_t>(1, limit);
}

// One step below normal: a nice value one higher, for this thread only.
void lowerThreadPriority() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 1);
}
}  // namespace

CheckThread::CheckThread() = default;

CheckThread::~CheckThread() {
  requestStop();
  join();
  if (m_acks) m_acks->setChangedHandler({});
}

void CheckThread::start(std::vector<WatchItem> items, const Settings& settings,
                        PublishHandler publish) {
  if (m_started) return;
  m_started = true;
  setPublishHandler(std::move(publish));
  m_list.replace(std::move(items));
  applySettings(settings);
  {
    std::lock_guard<std::mutex> guard(m_snapshotLock);
    m_snapshot = makeBoardSnapshot(m_list.items(), m_passes);
  }
  markProgress();  // the first probe is due now
  if (m_acks) {
    m_acks->setChangedHandler([this] {
      m_acksChanged = true;
      wakeLoop();
    });
    m_acksChanged = true;
  }
  m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

void CheckThread::applySettings(const Settings& settings) {
  {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    m_settings = settings;
  }
  m_probes.setConnectTimeout(settings.timeout);
  m_probes.setCertWarnDays(settings.certWarnDays);
  m_checkInterval = settings.checkInterval;
  int longest = 0;
  for (const WatchItem& item : m_list.items())
    if (item.kind != ItemKind::Sensor && !item.target.empty())
      longest = std::max(longest, m_probes.timeoutOf(item));
  m_longestTimeoutMs = longest;
  if (m_history) {
    if (settings.historyDays > 0)
      m_history->setRetentionDays(settings.historyDays);
    else
      m_history->stop();
  }
}

void CheckThread::recordHistory() {
  if (!m_history) return;
  // One observation per item shown and per port of a TCP item.
  std::size_t n = 0;
  const auto next = [&]() -> HistoryObservation& {
    if (n == m_observations.size()) m_observations.emplace_back();
    return m_observations[n++];
  };
  for (const WatchItem& item : m_list.items()) {
    if (!isItemShown(item) || item.target.empty()) continue;
    HistoryObservation& o = next();
    o.key = historyKeyOf(item);
    o.state = itemState(item);
    o.reason = item.message;
    o.responseMs.reset();
    if (item.timing.totalMs >= 0) o.responseMs = item.timing.totalMs;
    for (const PortResult& port : item.portResults) {
      HistoryObservation& p = next();
      p.key = historyKeyOf(item, port.port);
      p.state = port.up ? ItemState::Up : ItemState::Down;
      p.reason = port.reason;
      p.responseMs.reset();
    }
  }
  m_observations.resize(n);
  m_history->record(std::chrono::system_clock::now(), m_observations);
}

Settings CheckThread::settings() const {
  std::lock_guard<std::mutex> guard(m_settingsLock);
  return m_settings;
}

void CheckThread::setPublishHandler(PublishHandler handler) {
  std::lock_guard<std::mutex> guard(m_publishLock);
  m_publish = std::move(handler);
}

BoardSnapshotPtr CheckThread::snapshot() const {
  std::lock_guard<std::mutex> guard(m_snapshotLock);
  return m_snapshot;
}

void CheckThread::setReportHandler(ReportHandler handler) {
  std::lock_guard<std::mutex> guard(m_reportLock);
  m_reportHandler = std::move(handler);
}

void CheckThread::markProgress() { m_lastProbeNs = toNs(Clock::now()); }

std::optional<CheckThread::Clock::time_point> CheckThread::stalledSince(
    Clock::time_point now) const {
  const std::int64_t last = m_lastProbeNs;
  if (last == 0 || m_finished) return std::nullopt;
  const auto since = fromNs(last);
  const auto limit =
      std::chrono::milliseconds(std::max(0, m_checkInterval.load())) + stallMargin();
  if (now - since <= limit) return std::nullopt;
  return since;
}

std::optional<CheckThread::Clock::time_point> CheckThread::stallBegins() const {
  const std::int64_t last = m_lastProbeNs;
  if (last == 0 || m_finished) return std::nullopt;
  // stalledSince() counts a stall from the first moment past the limit.
  return fromNs(last) + std::chrono::milliseconds(std::max(0, m_checkInterval.load())) +
         stallMargin() + std::chrono::nanoseconds(1);
}

std::chrono::milliseconds CheckThread::stallMargin() const {
  const auto set = m_stallMarginMs.load();
  if (set >= 0) return std::chrono::milliseconds(set);
  const HttpLimits http = httpLimits();
  // A port waits for its name (up to the connect limit) and then its own time-out.
  const long longestStep =
      std::max({static_cast<long>(m_probes.connectTimeout()) + http.connectMs, http.totalMs,
                static_cast<long>(m_longestTimeoutMs.load()) + http.connectMs});
  return std::max(kDefaultStallMargin, std::chrono::milliseconds(longestStep) + kStallSlack);
}

std::optional<CheckThread::Clock::duration> CheckThread::lastPassAge(Clock::time_point now) const {
  const std::int64_t last = m_lastPassNs;
  if (last == 0) return std::nullopt;
  return now - fromNs(last);
}

void CheckThread::requestReload() {
  m_reloadRequested = true;
  wakeLoop();
}

void CheckThread::requestStop() { m_thread.request_stop(); }

void CheckThread::wakeLoop() {
  std::lock_guard<std::mutex> guard(m_wakeLock);
  if (m_loop) m_loop->wake();
}

void CheckThread::join() {
  if (m_thread.joinable()) m_thread.join();
}

void CheckThread::publish(bool handOver, bool newTimesOnly) {
  m_probes.clearChanges();
  m_probes.clearNewTimes();
  // The copy is made here, once per publication, so that no reader ever
  // copies or locks the working list.
  auto made = std::const_pointer_cast<BoardSnapshot>(
      makeBoardSnapshot(m_list.items(), m_passes, m_ackSet));
  made->newTimesOnly = newTimesOnly;
  BoardSnapshotPtr snapshot = std::move(made);
  {
    std::lock_guard<std::mutex> guard(m_snapshotLock);
    m_snapshot = snapshot;
  }
  if (!handOver) return;
  std::lock_guard<std::mutex> guard(m_publishLock);
  if (m_publish) m_publish(std::move(snapshot));
}

// One item of the list that is probed (a sensor row is written by its
// source instead), in the list's order.
struct CheckThread::Slot {
  std::size_t index = 0;          // the item's place in the list now
  bool probed = false;            // it has a target
  Clock::time_point due{};        // when its next probe starts (while queued)
  std::string identity;           // its item's, to keep it across a reload
  Clock::time_point lastEnded{};  // when its last probe ended; the epoch: never
  std::uint64_t stamp = 0;        // its entry in the queue; 0: not queued
  std::uint64_t token = 0;        // its probe in flight; 0: none
  AsyncProbes::ProbeId probe = 0;
  std::size_t units = 0;          // connections its probe in flight holds
  int failures = 0;               // failed tries of the probe under way
  long long neededIn = 0;         // the pass that waits for it
  long long doneIn = 0;           // the last pass that it was probed in
};

// What the loop's thread alone works with.
struct CheckThread::Run {
  ProbeLoop loop;
  AsyncProbes probes{loop};
  std::vector<Slot> slots;
  // Slots due, earliest first, then in the list's order; an entry whose
  // stamp is no longer its slot's is stale.
  struct Entry {
    Clock::time_point due;
    std::size_t slot;
    std::uint64_t stamp;
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : slot > o.slot; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  std::uint64_t nextStamp = 1;
  std::uint64_t nextToken = 1;
  std::unordered_map<std::uint64_t, std::size_t> running;  // slot by probe token
  std::size_t unitsInFlight = 0;
  std::size_t maxUnits = kDefaultMaxInFlight;  // connections in flight at most
  Clock::time_point nextStart{};  // the earliest start of the next probe
  ProbeLoop::TimerId startTimer = 0;
  Clock::time_point startTimerAt{};
  ProbeLoop::TimerId publishTimer = 0;
  Clock::time_point lastPublish{};  // the epoch: the first change goes out at once
  long long pass = 1;               // the pass being counted
  Clock::time_point passBegan{};
  std::size_t pending = 0;          // slots the pass still waits for
  ProbeLoop::TimerId passTimer = 0;
  bool done = false;                // the passes asked for are made
  // Probe errors waiting to be shown while one holds new probes back.
  std::deque<std::shared_ptr<ProbeErrorReport>> reports;
  std::shared_ptr<ProbeErrorReport> holding;
  // A reload reads the file (and its includes) on a thread of its own, so
  // that probes go on meanwhile.
  std::mutex reloadLock;
  bool reloading = false;
  bool reloadAgain = false;
  std::optional<std::pair<std::vector<WatchItem>, Settings>> loaded;  // under reloadLock
  std::optional<std::string> reloadError;                             // under reloadLock
  std::jthread reloader;  // last: stopped and joined first
};

std::chrono::milliseconds CheckThread::intervalOf(const WatchItem& item) const {
  return std::chrono::milliseconds(item.everyMs >= 0 ? item.everyMs
                                                     : std::max(0, m_checkInterval.load()));
}

std::size_t CheckThread::unitsOf(const Run& run, const WatchItem& item) const {
  if (item.kind != ItemKind::TcpPorts) return 1;
  std::size_t ports = 0;
  forEachField(item.ports, ',', [&](std::string_view port) {
    if (!port.empty()) ++ports;
  });
  return std::clamp<std::size_t>(ports, 1, std::max<std::size_t>(1, run.maxUnits));
}

void CheckThread::queueSlot(Run& run, std::size_t j, Clock::time_point due) {
  Slot& s = run.slots[j];
  s.due = due;
  s.stamp = run.nextStamp++;
  run.queue.push({due, j, s.stamp});
}

void CheckThread::reindexSlots(Run& run) {
  std::size_t j = 0;
  const std::vector<WatchItem>& items = m_list.items();
  for (std::size_t i = 0; i < items.size() && j < run.slots.size(); ++i)
    if (items[i].kind != ItemKind::Sensor) run.slots[j++].index = i;
}

void CheckThread::buildSlots(Run& run) {
  // The slots kept, by the identity of their item and its place among equal ones.
  std::unordered_map<std::string, std::vector<Slot>> kept;
  for (Slot& s : run.slots) {
    if (s.identity.empty()) continue;
    kept[s.identity].push_back(s);
  }
  const auto now = Clock::now();
  std::vector<Slot> slots;
  std::unordered_map<std::string, std::size_t> taken;
  const std::vector<WatchItem>& items = m_list.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WatchItem& item = items[i];
    if (item.kind == ItemKind::Sensor) continue;
    Slot s;
    s.identity = itemIdentity(item);
    const auto it = kept.find(s.identity);
    std::size_t& n = taken[s.identity];
    if (it != kept.end() && n < it->second.size()) s = it->second[n];
    ++n;
    s.index = i;
    s.probed = !item.target.empty();
    s.stamp = 0;
    slots.push_back(std::move(s));
  }
  // Probes of items that went are dropped; the rest go on in their new slot.
  std::unordered_map<std::uint64_t, std::size_t> running;
  for (std::size_t j = 0; j < slots.size(); ++j)
    if (slots[j].token != 0) running.emplace(slots[j].token, j);
  for (const auto& [token, j] : run.running) {
    if (running.count(token)) continue;
    run.probes.cancel(run.slots[j].probe);
    run.unitsInFlight -= run.slots[j].units;
  }
  run.running = std::move(running);
  run.slots = std::move(slots);
  run.queue = {};
  run.pending = 0;
  for (std::size_t j = 0; j < run.slots.size(); ++j) {
    Slot& s = run.slots[j];
    if (!s.probed || s.token != 0) {
      if (s.probed && s.neededIn == run.pass && s.doneIn < run.pass) ++run.pending;
      continue;
    }
    // A reload is a fresh look: every item is probed again now (an item
    // waiting to try a failure again keeps its time); a new one holds up
    // the pass under way until it is probed.
    const Clock::time_point due = s.failures > 0 ? s.due : now;
    if (s.lastEnded == Clock::time_point{} && s.failures == 0) s.neededIn = run.pass;
    if (s.neededIn == run.pass && s.doneIn < run.pass) ++run.pending;
    queueSlot(run, j, due);
  }
}

void CheckThread::pump(Run& run) {
  // A probe error on screen holds new probes back until it is closed.
  if (run.holding || run.done) return;
  const auto now = Clock::now();
  while (!run.queue.empty()) {
    const Run::Entry top = run.queue.top();
    Slot& s = run.slots[top.slot];
    if (top.stamp != s.stamp) {
      run.queue.pop();
      continue;
    }
    const Clock::time_point at = std::max(top.due, run.nextStart);
    if (at > now) {
      if (run.startTimer != 0 && run.startTimerAt == at) return;
      run.loop.cancelTimer(run.startTimer);
      run.startTimerAt = at;
      run.startTimer = run.loop.addTimer(at, [this, &run] {
        run.startTimer = 0;
        pump(run);
      });
      return;
    }
    const WatchItem* item = m_list.at(s.index);
    const std::size_t units = item ? unitsOf(run, *item) : 1;
    // No room: the next probe to end makes some.
    if (run.unitsInFlight > 0 && run.unitsInFlight + units > run.maxUnits) return;
    run.queue.pop();
    s.stamp = 0;
    if (!item || !s.probed) continue;
    startProbe(run, top.slot, units);
    // Starts keep 2 ms apart on a grid, so that a late wake does not add up;
    // after a lull the grid begins again now.
    const Clock::time_point base =
        now - run.nextStart < std::chrono::milliseconds(kItemPauseMs) ? run.nextStart : now;
    run.nextStart = base + std::chrono::milliseconds(kItemPauseMs);
  }
}

void CheckThread::startProbe(Run& run, std::size_t j, std::size_t units) {
  Slot& s = run.slots[j];
  const WatchItem& item = *m_list.at(s.index);
  const std::uint64_t token = run.nextToken++;
  s.token = token;
  s.units = units;
  run.unitsInFlight += units;
  run.running.emplace(token, j);
  markProgress();
  s.probe = run.probes.start(
      item, m_probes.timeoutOf(item), units,
      [this, token](ProbeOutcome outcome) { probeEnded(*m_run, token, std::move(outcome)); },
      [this, token](const PortAttempt& port) { portEnded(*m_run, token, port); });
}

void CheckThread::portEnded(Run& run, std::uint64_t token, const PortAttempt& port) {
  const auto found = run.running.find(token);
  if (found == run.running.end()) return;
  const Slot& s = run.slots[found->second];
  const WatchItem* item = m_list.at(s.index);
  const bool up = port.outcome.result == ConnectResult::Established;
  if (!item || port.outcome.result == ConnectResult::Stopped) return;
  // Each port shows as soon as it is known, so that one port that hangs
  // does not hold back the rest; a failure that will be tried again waits.
  if (!up && s.failures < item->retries) return;
  if (m_list.setStatusChar(s.index, port.entry, up ? 'T' : 'F')) m_probes.markChanged();
  throttledPublish(run);
}

void CheckThread::probeEnded(Run& run, std::uint64_t token, ProbeOutcome outcome) {
  const auto found = run.running.find(token);
  if (found == run.running.end()) return;
  const std::size_t j = found->second;
  run.running.erase(found);
  Slot& s = run.slots[j];
  run.unitsInFlight -= s.units;
  s.units = 0;
  s.token = 0;
  s.probe = 0;
  ++m_probesEnded;
  markProgress();
  const auto now = Clock::now();
  const std::size_t i = s.index;
  // A sensor source's results add and remove rows, which may move the list:
  // its item is copied first. Other results only write the item's own row.
  std::optional<WatchItem> source;
  if (m_list.at(i)->kind == ItemKind::SensorSource) source = *m_list.at(i);
  const WatchItem& item = source ? *source : *m_list.at(i);
  if (probeFailed(item.kind, outcome) && s.failures < item.retries) {
    // Tried again a little later before the item shows down.
    ++s.failures;
    queueSlot(run, j, now + std::chrono::milliseconds(kRetryPauseMs));
    pump(run);
    return;
  }
  s.failures = 0;
  try {
    m_probes.applyOutcome(i, item, outcome);
  } catch (const std::exception& e) {
    if (m_diagnosticMode)
      report(&run, ProbeErrorReport::Kind::ProbeError, errorReportText(errorKindName(e), e.what()));
  }
  // A sensor source may have added or removed rows after itself.
  if (item.kind == ItemKind::SensorSource) reindexSlots(run);
  noteStateChanges(i);
  applyAcknowledgements(i, i + 1 + m_list.sensorRowsAfter(i));
  s.lastEnded = now;
  queueSlot(run, j, now + intervalOf(item));
  throttledPublish(run);
  if (s.neededIn == run.pass && s.doneIn < run.pass) {
    s.doneIn = run.pass;
    if (--run.pending == 0) endPass(run);
  }
  pump(run);
}

void CheckThread::beginPass(Run& run) {
  const auto now = Clock::now();
  run.passBegan = now;
  markProgress();
  applyAcknowledgements(0, 0);
  run.pending = 0;
  for (Slot& s : run.slots) {
    if (!s.probed) continue;
    // An item with its own interval counts with its last result until it is due.
    const WatchItem* item = m_list.at(s.index);
    if (item && item->everyMs >= 0 && s.token == 0 && s.failures == 0 &&
        s.lastEnded != Clock::time_point{} && s.due > now)
      continue;
    s.neededIn = run.pass;
    ++run.pending;
  }
  if (run.pending == 0) {
    // Nothing to wait for: the pass ends at once, the next ones keep a pause
    // so that an empty list does not spin.
    const auto pauseMs = m_passes == 0 ? 0 : std::max(kEmptyPassPauseMs, m_checkInterval.load());
    run.passTimer = run.loop.addTimer(now + std::chrono::milliseconds(pauseMs), [this, &run] {
      run.passTimer = 0;
      if (run.pending == 0) endPass(run);
    });
  }
}

void CheckThread::endPass(Run& run) {
  run.loop.cancelTimer(run.passTimer);
  run.passTimer = 0;
  const Clock::time_point passEnded = Clock::now();
  m_lastPassDurationNs = (passEnded - run.passBegan).count();
  m_lastPassNs = toNs(passEnded);
  const long long passes = ++m_passes;
  recordHistory();
  // Rows that the list no longer has (sensors a source stopped reporting,
  // items a reload removed) are forgotten, so that names that change from
  // reply to reply cannot grow the table without end.
  for (const WatchItem& item : m_list.items())
    if (const auto it = m_seen.find(itemIdentity(item)); it != m_seen.end())
      it->second.pass = passes;
  std::erase_if(m_seen, [&](const auto& entry) { return entry.second.pass < passes; });
  // Results written since the last snapshot go out at the end of the pass,
  // and so do new response times (the windows repaint only for results); the
  // end of the first pass always does, since it ends "not checked yet" on
  // the screen.
  if (m_probes.hasChanges() || m_probes.hasNewTimes() || passes == 1) {
    run.lastPublish = Clock::now();
    publish(true, !m_probes.hasChanges() && passes != 1);
  }
  if (m_maxPasses > 0 && passes >= m_maxPasses) {
    run.done = true;
    run.loop.wake();
    return;
  }
  run.pass = passes + 1;
  beginPass(run);
}

void CheckThread::throttledPublish(Run& run) {
  // Only changes are worth a snapshot: a board at rest is not redrawn.
  if (!m_probes.hasChanges()) return;
  const auto now = Clock::now();
  const auto throttle = std::chrono::milliseconds(m_probes.connectTimeout());
  if (now - run.lastPublish > throttle) {
    run.lastPublish = now;
    publish();
    return;
  }
  // Changes within the throttle go out when it has passed.
  if (run.publishTimer == 0)
    run.publishTimer = run.loop.addTimer(run.lastPublish + throttle + std::chrono::milliseconds(1),
                                         [this, &run] {
                                           run.publishTimer = 0;
                                           throttledPublish(run);
                                         });
}

void CheckThread::report(Run* run, ProbeErrorReport::Kind kind, const std::string& text) {
  auto r = std::make_shared<ProbeErrorReport>(kind, text);
  {
    std::lock_guard<std::mutex> guard(m_reportLock);
    if (!m_reportHandler) {
      std::fprintf(stderr, "vexilor: %s\n", text.c_str());
      return;
    }
  }
  if (kind == ProbeErrorReport::Kind::ReloadError) {
    std::lock_guard<std::mutex> guard(m_reportLock);
    // One reload failure on screen at a time; later ones wait for the next change.
    if (m_reloadReport && !m_reloadReport->acknowledged()) return;
    m_reloadReport = r;
    m_reportHandler(r);
    return;
  }
  // Probe errors are shown one at a time; while one is on screen no new
  // probe starts (those in flight end), so the user reads it in peace.
  constexpr std::size_t kMostWaiting = 100;
  if (run->reports.size() < kMostWaiting) run->reports.push_back(std::move(r));
  if (!run->holding) handNextReport(*run);
}

void CheckThread::handNextReport(Run& run) {
  if (run.reports.empty()) return;
  run.holding = std::move(run.reports.front());
  run.reports.pop_front();
  {
    std::lock_guard<std::mutex> guard(m_reportLock);
    if (m_reportHandler) m_reportHandler(run.holding);
  }
  // Looked at until it is closed (the report may outlive this thread, so it
  // is asked, it does not call back): then the next report, or the probes again.
  run.loop.addTimer(std::chrono::milliseconds(kReportLookMs), [this, &run] { lookAtHeldReport(run); });
}

void CheckThread::lookAtHeldReport(Run& run) {
  if (!run.holding) return;
  if (!run.holding->acknowledged()) {
    run.loop.addTimer(std::chrono::milliseconds(kReportLookMs),
                      [this, &run] { lookAtHeldReport(run); });
    return;
  }
  run.holding.reset();
  handNextReport(run);
  if (!run.holding) pump(run);
}

void CheckThread::startReload(Run& run) {
  run.reloading = true;
  run.reloadAgain = false;
  run.reloader = std::jthread([this, &run, file = settings().requestedFile](std::stop_token stop) {
    std::optional<std::pair<std::vector<WatchItem>, Settings>> loaded;
    std::optional<std::string> error;
    try {
      WatchList fresh;
      const Settings settings = loadConfig(fresh, file, stop);
      loaded.emplace(fresh.take(), settings);
    } catch (const std::exception& e) {
      error = errorReportText(errorKindName(e), e.what());
    }
    {
      std::lock_guard<std::mutex> guard(run.reloadLock);
      run.loaded = std::move(loaded);
      run.reloadError = std::move(error);
      run.reloading = false;
    }
    wakeLoop();
  });
}

void CheckThread::finishReload(Run& run) {
  std::optional<std::pair<std::vector<WatchItem>, Settings>> loaded;
  std::optional<std::string> error;
  {
    std::lock_guard<std::mutex> guard(run.reloadLock);
    if (run.reloading) return;
    loaded = std::move(run.loaded);
    error = std::move(run.reloadError);
    run.loaded.reset();
    run.reloadError.reset();
  }
  if (run.reloader.joinable()) run.reloader.join();
  if (error) {
    // The list and the settings stay as they were; the next change reloads again.
    report(&run, ProbeErrorReport::Kind::ReloadError, *error);
  } else if (loaded) {
    m_list.replace(keepResults(m_list.items(), std::move(loaded->first)));
    applySettings(loaded->second);
    run.maxUnits = inFlightLimit(loaded->second.maxInFlight);
    buildSlots(run);
    m_acksChanged = true;    // the new rows get their marks at once
    m_probes.markChanged();  // the new list must reach the screen even when nothing changes
    if (run.pending == 0 && run.passTimer == 0)
      run.passTimer = run.loop.defer([this, &run] {
        run.passTimer = 0;
        if (run.pending == 0) endPass(run);
      });
  }
  if (run.reloadAgain) startReload(run);
}

void CheckThread::takeRequests(Run& run) {
  bool reloadOver = false;
  {
    std::lock_guard<std::mutex> guard(run.reloadLock);
    reloadOver = run.reloader.joinable() && !run.reloading;
  }
  if (reloadOver) finishReload(run);
  if (m_reloadRequested.exchange(false)) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> guard(run.reloadLock);
      busy = run.reloading;
    }
    // A change while the file is read is read again once that read is done.
    if (busy) run.reloadAgain = true;
    else startReload(run);
  }
  if (m_acksChanged.load()) {
    // Shown at once, whatever the probes are doing.
    applyAcknowledgements(0, 0);
    if (m_probes.hasChanges()) {
      run.lastPublish = Clock::now();
      publish();
    }
  }
}

void CheckThread::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "vexilor-check");
  lowerThreadPriority();
  // Probe starts 2 ms apart would otherwise each be late by the default
  // 50 us of timer slack, some 5 % of a pass.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  try {
    if (m_acks) m_acks->waitForRead(std::chrono::milliseconds(kAckFirstReadWaitMs));
    auto run = std::make_unique<Run>();
    run->maxUnits = inFlightLimit(settings().maxInFlight);
    {
      std::lock_guard<std::mutex> guard(m_wakeLock);
      m_loop = &run->loop;
    }
    {
      std::stop_callback wake(stop, [this] { wakeLoop(); });
      runLoop(*run, stop);
    }
    {
      std::lock_guard<std::mutex> guard(m_wakeLock);
      m_loop = nullptr;
    }
    if (run->holding) run->holding->abandon();
    for (const auto& waiting : run->reports) waiting->abandon();
    // Every probe in flight ends here, its sockets closed; a reload under way is stopped.
    run.reset();
    m_run = nullptr;
    // The last snapshot tells how the thread ended: what changed since the
    // one before and the passes. Nobody is handed it: whoever stops the
    // thread reads snapshot().
    if (m_probes.hasChanges() || snapshot()->passes != m_passes) publish(false);
  } catch (const std::exception& e) {
    m_run = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_wakeLock);
      m_loop = nullptr;
    }
    std::fprintf(stderr, "vexilor: the check thread ended: %s\n", e.what());
  }
  m_finished = true;
}

void CheckThread::runLoop(Run& run, std::stop_token stop) {
  m_run = &run;  // the probes' callbacks come only from this run's loop
  buildSlots(run);
  beginPass(run);
  // While nothing is in flight and nothing is due, waiting is no stall: an
  // item with a long interval of its own may be all there is.
  std::function<void()> heartbeat = [&] {
    if (run.unitsInFlight == 0 && !run.holding) {
      bool due = false;
      while (!run.queue.empty() && run.queue.top().stamp != run.slots[run.queue.top().slot].stamp)
        run.queue.pop();
      if (!run.queue.empty()) due = run.queue.top().due <= Clock::now();
      if (!due) markProgress();
    }
    run.loop.addTimer(std::chrono::milliseconds(kHeartbeatMs), heartbeat);
  };
  run.loop.addTimer(std::chrono::milliseconds(kHeartbeatMs), heartbeat);
  pump(run);
  while (!stop.stop_requested() && !run.done) {
    run.loop.runOnce(std::chrono::milliseconds(kHeartbeatMs));
    if (stop.stop_requested() || run.done) break;
    takeRequests(run);
    pump(run);
  }
}
void CheckThread::applyAcknowledgements(std::size_t from, std::size_t to) {
  if (!m_acks) return;
  if (m_acksChanged.exchange(false) || !m_ackSet) {
    AcknowledgementSet set = m_acks->current();
    if (set != m_ackSet) {
      m_ackSet = std::move(set);
      m_probes.markChanged();  // the set itself is in the snapshot
    }
    from = 0;
    to = m_list.size();
  }
  const auto nowMs = toHistoryTime(std::chrono::system_clock::now());
  m_ended.clear();
  for (std::size_t j = from; j < to && j < m_list.size(); ++j)
    if (m_list.applyAcknowledgements(j, *m_ackSet, nowMs, m_ended)) m_probes.markChanged();
  if (m_ended.empty()) return;
  // Ended once, however many rows (or passes) saw it end.
  for (std::size_t k = 0; k < m_ended.size(); ++k) {
    bool seen = false;
    for (std::size_t e = 0; e < k && !seen; ++e) seen = m_ended[e] == m_ended[k];
    if (!seen) m_acks->end(m_ended[k]);
  }
  // The store's set no longer holds them: apply it at once, to every row,
  // since it may hold other programs' changes too (their notice is taken
  // here with the set).
  m_acksChanged = false;
  m_ackSet = m_acks->current();
  m_probes.markChanged();
  m_ended.clear();
  for (std::size_t j = 0; j < m_list.size(); ++j)
    if (m_list.applyAcknowledgements(j, *m_ackSet, nowMs, m_ended)) m_probes.markChanged();
  // Ended by a change that came in meanwhile: the next look ends those.
  if (!m_ended.empty()) m_acksChanged = true;
}

void CheckThread::noteStateChanges(std::size_t i) {
  const auto nowMs = toHistoryTime(std::chrono::system_clock::now());
  const std::size_t end = i + 1 + m_list.sensorRowsAfter(i);
  for (std::size_t j = i; j < end; ++j) {
    const WatchItem* item = m_list.at(j);
    if (!item) break;
    const ItemState state = itemState(*item);
    SeenState& seen = m_seen[itemIdentity(*item)];
    seen.pass = m_passes;
    if (state != ItemState::Unknown && state != seen.state) {
      seen.state = state;
      seen.sinceMs = nowMs;
    }
    if (m_list.setSince(j, seen.sinceMs)) m_probes.markChanged();
  }
}
