// What the history records and what its queries answer: plain values shared
// by the store that writes it, the reader and the reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/WatchItem.h"

// Unix time in milliseconds: how the history stores and answers times.
using HistoryTime = std::int64_t;
HistoryTime toHistoryTime(std::chrono::system_clock::time_point t);

// What a history belongs to: an item, or one TCP port of an item. A reload or
// a restart continues the history of every key that stays the same.
struct HistoryKey {
  std::string group;
  ItemKind kind = ItemKind::TcpPorts;
  std::string title;
  std::string target;  // the item's target; a password in a URL is stored as "***"
  std::string port;    // a TCP port entry as written ("25", "imap"); empty: the item itself

  bool operator==(const HistoryKey&) const = default;
};

struct HistoryKeyHash {
  std::size_t operator()(const HistoryKey& key) const noexcept;
};

// The key of an item (port empty) or of one of its TCP ports.
HistoryKey historyKeyOf(const WatchItem& item, const std::string& port = {});

// One item or port as one pass found it.
struct HistoryObservation {
  HistoryKey key;
  ItemState state = ItemState::Unknown;
  // Why it is in that state (a probe's message); kept with a change of state.
  std::string reason;
  // Items only (an empty port): this pass's response time in milliseconds,
  // when it has one (kept to the microsecond). Every item observation is one
  // sample, with or without a time.
  std::optional<double> responseMs;
};

// "up", "down" or "unknown".
const char* historyStateName(ItemState state);

// How the store is doing, for the history view.
struct HistoryStatus {
  enum class State {
    Off,        // turned off by the options, or stopped
    Starting,   // the writer has not opened the database yet
    Recording,  // this program writes the history
    Standby,    // another program writes it; this one only reads
    Failed,     // turned itself off; message says why
  };
  State state = State::Off;
  // A sentence for the history view: why it is off, or what happened on the
  // way (a file moved aside, samples dropped). Empty while all is well.
  std::string message;
};

// A key the history knows, with its row id for the queries.
struct HistoryKeyInfo {
  std::int64_t id = 0;
  HistoryKey key;
};

// One change of state, and how long that state lasted: until the next change,
// or until the end of what is known about the key when it is the last one.
struct HistoryChange {
  HistoryTime at = 0;
  ItemState state = ItemState::Unknown;
  std::string reason;
  HistoryTime lastedMs = 0;
  bool ongoing = false;  // the last change, its state holds still
};

// Time spent in each state over a window. Time before the first record, and
// time when no program was recording, is unknown; unknown is not up.
struct HistoryUptime {
  HistoryTime upMs = 0;
  HistoryTime downMs = 0;
  HistoryTime unknownMs = 0;
  HistoryTime windowMs = 0;
  // The share of the window that was up, in percent; empty for an empty window.
  std::optional<double> percent() const;
};

// Response times of one key over a span of time: every pass in it gave one
// sample, with a time (count - missing of them) or without.
struct HistorySamplePoint {
  HistoryTime from = 0;  // the span [from, to)
  HistoryTime to = 0;
  std::int64_t count = 0;
  std::int64_t missing = 0;
  std::optional<double> lowMs, highMs, averageMs;
};
