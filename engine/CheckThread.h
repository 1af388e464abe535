// The background thread that probes every watched item. Probes run side by
// side on one event loop: they start in the list's order, 2 ms apart, at
// most a bounded number in flight, and each item is probed again its own
// interval after its own last probe ended, so an item that hangs delays only
// itself. A pass is counted when every item has been probed once more. The
// thread reloads the configuration when asked (read beside the probes, put in
// place between two probe starts) and publishes what it found as immutable
// snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "store/AckStore.h"
#include "model/BoardSnapshot.h"
#include "config/ConfigLoader.h"
#include "store/HistoryStore.h"
#include "engine/ProbeErrorReport.h"
#include "probe/AsyncProbes.h"
#include "probe/ProbeLoop.h"
#include "probe/Probes.h"
#include "model/WatchList.h"

// The owner creates it, calls start once, and at the end asks it to stop and
// joins it (requestStop, join; the destructor does both when still needed).
// The thread owns the list it works on: nobody else can reach it. What it
// finds reaches others only as published snapshots.
class CheckThread {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the check thread with each new snapshot; must return at once
  // (hand the pointer to the GUI thread).
  using PublishHandler = std::function<void(BoardSnapshotPtr)>;
  // Called on the check thread; must return at once (post to the GUI thread).
  using ReportHandler = std::function<void(std::shared_ptr<ProbeErrorReport>)>;

  // Time between two probe starts, and the least time between passes over a
  // list with nothing to probe.
  static constexpr int kItemPauseMs = 2;
  static constexpr int kEmptyPassPauseMs = 10;
  // A failed probe of an item with retries= is tried again this much later.
  static constexpr int kRetryPauseMs = 250;
  // How often the loop looks at a probe error on screen, and at whether it
  // is waiting with nothing due (no stall).
  static constexpr int kReportLookMs = 50;
  static constexpr int kHeartbeatMs = 1000;
  // How long the first pass waits for the acknowledgement store's first read
  // of its file, so that the first results (a single pass of the checker's)
  // already show what is acknowledged.
  static constexpr int kAckFirstReadWaitMs = 1000;
  // Beyond CheckInterval, how long no probe may start or end before
  // the checks count as stalled: longer than any single step of a probe can
  // take (a port's connect time-out after a name lookup, a whole HTTP
  // request), by kStallSlack, and never less than kDefaultStallMargin.
  static constexpr std::chrono::milliseconds kDefaultStallMargin{15000};
  static constexpr std::chrono::milliseconds kStallSlack{5000};

  CheckThread();
  ~CheckThread();
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;

  // Starts probing `items` (as a load made them) with the settings of that
  // load. Reloads read settings.requestedFile again. Calling it again does
  // nothing.
  void start(std::vector<WatchItem> items, const Settings& settings,
             PublishHandler publish = {});

  // The snapshot published last: the items as they were at start, until
  // results change. Never null once started. Any thread.
  BoardSnapshotPtr snapshot() const;

  // Replaces the publish handler as one unit, from any thread. Calls are made
  // under a small lock, so once this returns the old handler is not running
  // and is never called again. Empty: snapshots are only kept for
  // snapshot(). A snapshot is published when results of any probe kind
  // changed: the first change at once, then at most once per connect time-out
  // (changes within it go out when it has passed), at once when the
  // acknowledgements change, and at the end of a pass that changed results
  // (always after the first pass) or wrote new response times (newTimesOnly
  // then, when nothing else changed). When the thread ends, snapshot() is brought up
  // to date (results a stop cut short, the passes) without a call of the
  // handler. The handler must not call setPublishHandler.
  void setPublishHandler(PublishHandler handler);
  // Replaces the report handler the same way. Without one, reports go to
  // stderr and nothing waits.
  void setReportHandler(ReportHandler handler);
  // Before start: the history the thread records every pass into (one
  // observation per item and per TCP port). It is stopped when the settings
  // of a reload turn history off; its owner stops it after join().
  void setHistory(std::shared_ptr<HistoryStore> history) { m_history = std::move(history); }
  // Before start: the acknowledgements and silences the thread applies to
  // its items (after each probe, and at once when they change) and ends when
  // the results say so. The thread clears the store's changed handler as it
  // goes; the owner stops the store after join().
  void setAcknowledgements(std::shared_ptr<AckStore> acks) { m_acks = std::move(acks); }
  // Before start: end after this many passes (0: never), right after the
  // pass counter; probes in flight then are dropped.
  void setMaxPasses(long long n) { m_maxPasses = n; }

  // Probe errors go to the report handler while this is on.
  void setDiagnosticMode(bool on) { m_diagnosticMode = on; }
  bool diagnosticMode() const { return m_diagnosticMode; }

  // Reload request: the file is read again beside the probes, and the new
  // list takes the place of the old between two probe starts.
  void requestReload();
  bool reloadRequested() const { return m_reloadRequested; }

  void requestStop();
  // Waits until the thread has ended. Safe to call more than once.
  void join();
  bool finished() const { return m_finished; }
  // Finished passes.
  long long passes() const { return m_passes; }
  // Probes that have ended (tries again included), from any thread.
  long long probesEnded() const { return m_probesEnded; }
  // How many rows' last states the thread remembers; after join() only.
  std::size_t rememberedStates() const { return m_seen.size(); }
  // The settings of the last successful load (the start's, or a reload's).
  Settings settings() const;
  int connectTimeout() const { return m_probes.connectTimeout(); }

  // Sets the stall margin in place of the one worked out from the limits
  // (tests shorten it), from any thread.
  void setStallMargin(std::chrono::milliseconds margin) { m_stallMarginMs = margin.count(); }
  // The stall margin in force.
  std::chrono::milliseconds stallMargin() const;
  // When no probe has started or ended for longer than CheckInterval (0
  // when that is 0 or less) plus the stall margin while the thread runs: the
  // time of the last. Waiting with nothing in flight and nothing due counts
  // as moving. Otherwise empty. Safe from any thread.
  std::optional<Clock::time_point> stalledSince(Clock::time_point now = Clock::now()) const;
  // When the checks will count as stalled unless a probe starts or ends
  // before then; empty before the thread starts and after it ends. Safe from any thread.
  std::optional<Clock::time_point> stallBegins() const;
  // Time since the last finished pass; empty before the first.
  std::optional<Clock::duration> lastPassAge(Clock::time_point now = Clock::now()) const;
  // How long the last finished pass took, from its start (the end of the
  // pass before) to its end; zero before the first.
  Clock::duration lastPassDuration() const { return Clock::duration(m_lastPassDurationNs.load()); }

 private:
  struct Slot;
  struct Run;
  void run(std::stop_token stop);
  // The loop's turns, on the check thread.
  void runLoop(Run& run, std::stop_token stop);
  // Takes what other threads asked for since the last turn: a reload, its
  // result, changed acknowledgements.
  void takeRequests(Run& run);
  void startReload(Run& run);
  void finishReload(Run& run);
  // The slots of the working list, keeping those of items that stay (their
  // times and probes in flight); drops the probes of the rest.
  void buildSlots(Run& run);
  void reindexSlots(Run& run);
  void queueSlot(Run& run, std::size_t j, Clock::time_point due);
  // Starts the probes that are due, 2 ms apart, while there is room.
  void pump(Run& run);
  void startProbe(Run& run, std::size_t j, std::size_t units);
  void probeEnded(Run& run, std::uint64_t token, ProbeOutcome outcome);
  // One port of a port item's probe in flight has its outcome.
  void portEnded(Run& run, std::uint64_t token, const PortAttempt& port);
  void beginPass(Run& run);
  void endPass(Run& run);
  // How long after its last probe an item is probed again.
  std::chrono::milliseconds intervalOf(const WatchItem& item) const;
  // Connections that a probe of the item holds (a port item's ports side by side).
  std::size_t unitsOf(const Run& run, const WatchItem& item) const;
  // Publishes when results changed: at once when the last snapshot is more
  // than a connect time-out old, else when it is.
  void throttledPublish(Run& run);
  // Makes a snapshot of the working list, keeps it and, with handOver,
  // hands it to the handler.
  void publish(bool handOver = true, bool newTimesOnly = false);
  // Hands a report on, or queues a probe error while one is shown.
  void report(Run* run, ProbeErrorReport::Kind kind, const std::string& text);
  void handNextReport(Run& run);
  void lookAtHeldReport(Run& run);
  void applySettings(const Settings& settings);
  // Ends the wait of the loop, from any thread.
  void wakeLoop();
  // Records that probing moved (a probe begun or ended, a pass begun).
  void markProgress();
  // Applies the acknowledgements in force to rows [from, to) (all rows when
  // the set changed since the last time) and ends those the results end;
  // marks a change when a row's mark changed.
  void applyAcknowledgements(std::size_t from, std::size_t to);
  // Hands the pass just ended to the history.
  void recordHistory();
  // After the probe of the item at i: when its state (or a sensor row's)
  // differs from the last one seen, it changed now.
  void noteStateChanges(std::size_t i);
  // The working list: written by this thread only (or by the caller of
  // prepare and processItem), never handed out.
  WatchList m_list;
  // Each item's last state seen and since when (Unix ms), by identity.
  struct SeenState {
    ItemState state = ItemState::Unknown;
    std::int64_t sinceMs = 0;
    long long pass = 0;  // the pass that saw it last
  };
  std::unordered_map<std::string, SeenState> m_seen;
  std::shared_ptr<HistoryStore> m_history;
  std::shared_ptr<AckStore> m_acks;
  AcknowledgementSet m_ackSet;  // the set applied last
  std::atomic<bool> m_acksChanged{false};
  std::vector<Acknowledgement> m_ended;  // reused
  std::vector<HistoryObservation> m_observations;  // reused from pass to pass
  Probes m_probes{m_list};

  mutable std::mutex m_settingsLock;
  Settings m_settings;
  std::atomic<int> m_checkInterval{1000};

  std::mutex m_publishLock;  // held while the handler runs
  PublishHandler m_publish;
  mutable std::mutex m_snapshotLock;  // guards the pointer only, never the items
  BoardSnapshotPtr m_snapshot;
  std::mutex m_reportLock;
  ReportHandler m_reportHandler;
  std::shared_ptr<ProbeErrorReport> m_reloadReport;  // last reload failure shown

  std::mutex m_wakeLock;
  ProbeLoop* m_loop = nullptr;  // the running loop, to wake it; under m_wakeLock
  // The run under way, on the check thread only: a probe's callbacks then
  // carry two words, which std::function keeps without an allocation.
  Run* m_run = nullptr;
  std::atomic<bool> m_reloadRequested{false};
  std::atomic<bool> m_diagnosticMode{false};
  long long m_maxPasses = 0;
  std::atomic<long long> m_passes{0};
  std::atomic<long long> m_probesEnded{0};
  std::atomic<bool> m_finished{false};
  std::atomic<std::chrono::milliseconds::rep> m_stallMarginMs{-1};  // -1: from the limits
  // The longest time-out of an item of the list, for the stall margin.
  std::atomic<int> m_longestTimeoutMs{0};
  // Steady-clock times in nanoseconds since the clock's epoch; 0: never.
  std::atomic<std::int64_t> m_lastProbeNs{0};
  std::atomic<std::int64_t> m_lastPassNs{0};
  std::atomic<Clock::duration::rep> m_lastPassDurationNs{0};
  bool m_started = false;
  std::jthread m_thread;  // last: joined before the members above go
};
