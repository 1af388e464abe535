#include "engine/CheckThread.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "probe/HttpGet.h"

namespace {
std::int64_t toNs(CheckThread::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

CheckThread::Clock::time_point fromNs(std::int64_t ns) {
  return CheckThread::Clock::time_point(
      std::chrono::duration_cast<CheckThread::Clock::duration>(std::chrono::nanoseconds(ns)));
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
  prepare(std::move(items), settings);
  markProgress();  // the first probe is due now
  if (m_acks) {
    m_acks->setChangedHandler([this] {
      {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_acksChanged = true;
      }
      m_wake.notify_all();
    });
    m_acksChanged = true;
  }
  m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

void CheckThread::prepare(std::vector<WatchItem> items, const Settings& settings) {
  m_list.replace(std::move(items));
  applySettings(settings);
  std::lock_guard<std::mutex> guard(m_snapshotLock);
  m_snapshot = makeBoardSnapshot(m_list.items(), m_passes);
}

void CheckThread::applySettings(const Settings& settings) {
  {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    m_settings = settings;
  }
  m_probes.setConnectTimeout(settings.timeout);
  m_probes.setCertWarnDays(settings.certWarnDays);
  m_checkInterval = settings.checkInterval;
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
  const long longestStep = std::max(static_cast<long>(m_probes.connectTimeout()) + http.connectMs,
                                    http.totalMs);
  return std::max(kDefaultStallMargin, std::chrono::milliseconds(longestStep) + kStallSlack);
}

std::optional<CheckThread::Clock::duration> CheckThread::lastPassAge(Clock::time_point now) const {
  const std::int64_t last = m_lastPassNs;
  if (last == 0) return std::nullopt;
  return now - fromNs(last);
}

void CheckThread::requestReload() {
  {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_reloadRequested = true;
  }
  m_wake.notify_all();
}

void CheckThread::requestStop() { m_thread.request_stop(); }

void CheckThread::join() {
  if (m_thread.joinable()) m_thread.join();
}

void CheckThread::pause(int ms, std::stop_token stop) {
  if (ms <= 0) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(m_wakeLock);
  for (;;) {
    m_wake.wait_until(lock, stop, deadline,
                      [&] { return m_reloadRequested.load() || m_acksChanged.load(); });
    if (!m_acksChanged.load() || stop.stop_requested()) return;
    // Acknowledgements changed between passes: shown at once, then the pause goes on.
    lock.unlock();
    applyAcknowledgements(0, 0);
    if (m_probes.hasChanges()) publish();
    lock.lock();
    if (m_reloadRequested.load() || Clock::now() >= deadline) return;
  }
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

void CheckThread::throttledPublish(Clock::time_point& lastPublish) {
  // Only changes are worth a snapshot: a board at rest is not redrawn.
  if (!m_probes.hasChanges()) return;
  const auto now = Clock::now();
  if (now - lastPublish > std::chrono::milliseconds(m_probes.connectTimeout())) {
    lastPublish = now;
    publish();
  }
}

void CheckThread::report(ProbeErrorReport::Kind kind, const std::string& text,
                         std::stop_token stop) {
  auto r = std::make_shared<ProbeErrorReport>(kind, text);
  {
    std::lock_guard<std::mutex> guard(m_reportLock);
    if (!m_reportHandler) {
      std::fprintf(stderr, "vexilor: %s\n", text.c_str());
      return;
    }
    if (kind == ProbeErrorReport::Kind::ReloadError) {
      // One reload failure on screen at a time; later ones wait for the next change.
      if (m_reloadReport && !m_reloadReport->acknowledged()) return;
      m_reloadReport = r;
    }
    m_reportHandler(r);
  }
  if (r->holdsThread()) r->wait(stop);
}

void CheckThread::reload(std::stop_token stop) {
  try {
    WatchList fresh;
    const Settings loaded = loadConfig(fresh, settings().requestedFile, stop);
    m_list.replace(keepResults(m_list.items(), fresh.take()));
    applySettings(loaded);
  } catch (const std::exception& e) {
    // The list and the settings stay as they were; the next change reloads again.
    report(ProbeErrorReport::Kind::ReloadError, errorReportText(errorKindName(e), e.what()), stop);
  }
}

void CheckThread::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "vexilor-check");
  lowerThreadPriority();
  // The 2 ms pause after every item would otherwise grow by the default 50 us
  // of timer slack per wait, some 5 % of a pass.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  try {
    if (m_acks) m_acks->waitForRead(std::chrono::milliseconds(kAckFirstReadWaitMs));
    runPasses(stop);
    // The last snapshot tells how the thread ended: what changed since the
    // one before (the ports probed before a stop request) and the passes.
    // Nobody is handed it: whoever stops the thread reads snapshot().
    if (m_probes.hasChanges() || snapshot()->passes != m_passes) publish(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexilor: the check thread ended: %s\n", e.what());
  }
  m_finished = true;
}

void CheckThread::runPasses(std::stop_token stop) {
  Clock::time_point lastPublish{};  // the first change goes out at once
  for (;;) {
    if (m_reloadRequested.exchange(false)) {
      reload(stop);
      m_acksChanged = true;  // the new rows get their marks at once
      m_probes.markChanged();  // the new list must reach the screen even when nothing changes
    }
    markProgress();
    const Clock::time_point passBegan = Clock::now();
    applyAcknowledgements(0, 0);
    // Every item present at the start of the pass is probed once in it. A
    // sensor source may add or remove its sensor rows right after itself;
    // those rows are written by its probe, not probed, and take no pause.
    std::size_t probed = 0;
    // Item k starts at passBegan + k x 2 ms, or at once when the one before
    // overran that: each pause ends at its deadline, so a late wake or a
    // probe's own time does not add up over the pass.
    Clock::time_point due = passBegan;
    for (std::size_t i = 0;;) {
      const WatchItem* found = m_list.at(i);
      if (!found) break;
      if (found->kind == ItemKind::Sensor) {
        ++i;
        continue;
      }
      if (!found->target.empty()) {
        const WatchItem item = *found;  // a copy: the probe writes the list, which may move it
        processItem(i, item, lastPublish, stop);
      }
      markProgress();
      ++probed;
      if (stop.stop_requested()) return;
      i += 1 + m_list.sensorRowsAfter(i);
      due += std::chrono::milliseconds(kItemPauseMs);
      if (const Clock::time_point now = Clock::now(); now >= due)
        due = now;  // overran: the next item starts now and the schedule goes on from here
      else
        std::this_thread::sleep_until(due);
    }
    const std::size_t n = probed;
    const Clock::time_point passEnded = Clock::now();
    m_lastPassDurationNs = (passEnded - passBegan).count();
    m_lastPassNs = toNs(passEnded);
    const long long passes = ++m_passes;
    recordHistory();
    // Rows that this pass no longer had (sensors a source stopped reporting,
    // items a reload removed) are forgotten, so that names that change from
    // reply to reply cannot grow the table without end.
    std::erase_if(m_seen, [&](const auto& entry) { return entry.second.pass < passes - 1; });
    // Results written since the last snapshot go out at the end of the
    // pass, and so do new response times (the windows repaint only for
    // results); the end of the first pass always does, since it ends "not
    // checked yet" on the screen.
    if (m_probes.hasChanges() || m_probes.hasNewTimes() || passes == 1) {
      lastPublish = Clock::now();
      publish(true, !m_probes.hasChanges() && passes != 1);
    }
    if (stop.stop_requested()) return;
    if (m_maxPasses > 0 && passes >= m_maxPasses) return;
    int interval = m_checkInterval;
    // An empty list without a pause between passes would spin and burn a core.
    if (n == 0 && interval < kEmptyPassPauseMs) interval = kEmptyPassPauseMs;
    pause(interval, stop);
  }
}

void CheckThread::processItem(std::size_t i, const WatchItem& item, Clock::time_point& lastPublish,
                              std::stop_token stop) {
  try {
    switch (item.kind) {
      case ItemKind::TcpPorts:
        // Each port counts as progress: an item of many ports may take longer
        // than the stall margin as a whole.
        m_probes.probeTcp(i, item, stop, [&] {
          markProgress();
          throttledPublish(lastPublish);
        });
        break;
      case ItemKind::HttpAlive:
        m_probes.probeHttpAlive(i, item, stop);
        break;
      case ItemKind::SensorSource:
        m_probes.probeSensorSource(i, item, stop);
        break;
      case ItemKind::WebPage:
        m_probes.probePage(i, item, stop);
        break;
      case ItemKind::Sensor:
        return;  // updated by its source's probe
    }
  } catch (const std::exception& e) {
    // Ends this item's probe for this pass; a stop makes every error moot.
    if (m_diagnosticMode && !stop.stop_requested())
      report(ProbeErrorReport::Kind::ProbeError, errorReportText(errorKindName(e), e.what()), stop);
  } catch (...) {
    if (m_diagnosticMode && !stop.stop_requested())
      report(ProbeErrorReport::Kind::ProbeError,
             errorReportText("Exception", "An unknown error ended the probe of " + item.target + "."),
             stop);
  }
  noteStateChanges(i);
  applyAcknowledgements(i, i + 1 + m_list.sensorRowsAfter(i));
  throttledPublish(lastPublish);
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
