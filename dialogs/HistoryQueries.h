// What the history window shows of one item, and the worker thread that reads
// it: the history file may sit on a slow or hung disk, so the GUI thread only
// asks and is handed the figures later.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/HistoryTypes.h"

class CrossThreadCalls;

// The spans the history window gives uptime for: 24 hours, 7 and 30 days.
inline constexpr std::array<HistoryTime, 3> kUptimeSpans{86400000LL, 7 * 86400000LL,
                                                         30 * 86400000LL};
// How many of the last changes it lists.
inline constexpr int kListedChanges = 20;
// The response-time chart: the last 24 hours, in at most this many points.
inline constexpr HistoryTime kChartSpan = 86400000LL;
inline constexpr int kChartPoints = 240;

// One item's history as the window shows it.
struct HistoryFigures {
  std::string error;   // not empty: the history could not be read, and why
  bool known = false;  // the history has the item at all
  std::array<HistoryUptime, kUptimeSpans.size()> uptime;  // over the last kUptimeSpans
  std::vector<HistoryChange> changes;                     // newest first
  std::vector<HistorySamplePoint> samples;                // [chartFrom, chartTo)
  HistoryTime chartFrom = 0, chartTo = 0;
};

// Reads the figures of `key` from the history file at `path` as they stand at
// `now` (Unix ms), with a read-only connection of its own. Waits on the disk:
// never call it on the GUI thread.
HistoryFigures readHistoryFigures(const std::string& path, const HistoryKey& key, HistoryTime now);

// Whether an uptime has anything known in it; "no record" otherwise.
inline bool hasRecord(const HistoryUptime& u) { return u.upMs + u.downMs > 0; }

// The history window's worker: one thread (started with the first request)
// that reads one item's figures at a time. A request replaces one that has
// not begun; the result of one that was replaced while it ran, or dropped,
// never arrives. Results come back through a CrossThreadCalls queue on the
// queue's thread.
//
// Nothing here waits for the worker: the destructor leaves a query in flight
// to finish on its own (it is abandoned, and its result goes nowhere), so
// that a history file on a hung disk never holds a close.
class HistoryQueries {
 public:
  // toGui must outlive this object.
  explicit HistoryQueries(CrossThreadCalls& toGui);
  ~HistoryQueries();
  HistoryQueries(const HistoryQueries&) = delete;
  HistoryQueries& operator=(const HistoryQueries&) = delete;

  // Reads key's figures from path on the worker; `done` runs with them on
  // toGui's thread unless another ask() or a drop() comes first.
  void ask(std::string path, HistoryKey key, std::function<void(HistoryFigures)> done);
  // Whatever was asked is no longer wanted.
  void drop();

  struct Shared;  // what the worker and this object share

 private:
  std::shared_ptr<Shared> m_shared;
  bool m_started = false;
};
