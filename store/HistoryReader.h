// Reading the history for the history view and vexilor-check --history:
// uptime over a window, the last changes, response times, the keys known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/HistoryTypes.h"
#include "store/SqliteDb.h"

// A read-only connection to the history file. It never creates, changes or
// moves the file, and reads while another program writes (the file is a
// write-ahead log). Use it from one thread at a time. Queries return nothing
// when the file cannot be read; error() says why.
class HistoryReader {
 public:
  // Null with error set when there is no history file or it cannot be read.
  static std::unique_ptr<HistoryReader> open(const std::string& path, std::string& error);

  // Every key, in the order they were first recorded.
  std::optional<std::vector<HistoryKeyInfo>> keys();
  // Time up, down and unknown in [from, to).
  std::optional<HistoryUptime> uptime(std::int64_t key, HistoryTime from, HistoryTime to);
  // Changes in (from, to].
  std::optional<std::int64_t> changeCount(std::int64_t key, HistoryTime from, HistoryTime to);
  // The last count changes, newest first, each with how long its state
  // lasted: until the next change; the newest until now (up or down only
  // until the end of the record, when no program records any more).
  std::optional<std::vector<HistoryChange>> lastChanges(std::int64_t key, int count,
                                                        HistoryTime now);
  // Response times in [from, to), one point per minute that has samples (per
  // hour beyond the last two days), or at most maxPoints (more than 0) points
  // of equal length for a chart.
  std::optional<std::vector<HistorySamplePoint>> samples(std::int64_t key, HistoryTime from,
                                                         HistoryTime to, int maxPoints = 0);
  // Up to when the record is known, at most `end`: `end` while a program
  // records the history, else the last pass it wrote (a program that ended
  // without a word recorded nothing after that).
  std::optional<HistoryTime> knownUntil(HistoryTime end);

  const std::string& error() const { return m_error; }
  const std::string& path() const { return m_path; }

 private:
  explicit HistoryReader(std::string path) : m_path(std::move(path)) {}
  // Runs f in one read transaction; false (and error()) when SQLite failed.
  template <class F>
  bool read(F&& f);

  std::string m_path;
  std::string m_order = "seq";  // the column that orders a key's changes
  SqliteConnection m_db;
  std::string m_error;
};

// The arithmetic of uptime over [from, to): the state holds from each change
// (in the order recorded) to the next, starting with stateAtFrom (none:
// unknown); changes at or before from, or before the time reached (the clock
// went back), only set the state, and those at or after to end the count. From
// knownUntil on, every state is unknown.
HistoryUptime computeUptime(std::optional<ItemState> stateAtFrom,
                            const std::vector<std::pair<HistoryTime, ItemState>>& changes,
                            HistoryTime from, HistoryTime to, HistoryTime knownUntil);

// Points (in time order) merged into at most maxPoints spans of equal length,
// whole minutes each, from the minute of `from` to `to`; more than 0.
std::vector<HistorySamplePoint> thinSamples(const std::vector<HistorySamplePoint>& points,
                                            HistoryTime from, HistoryTime to, int maxPoints);
