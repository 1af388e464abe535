// What vexilor-check --history prints: per item and port, the share of time
// up over a window, the changes in it and the last change with its reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/HistoryReader.h"

// The schema version of historyReportJson's output.
inline constexpr int kHistoryReportSchema = 1;

// "24h", "7d", "30d" or any "Nh" / "Nd" (N from 1, up to ten years) as
// milliseconds; empty for anything else.
std::optional<HistoryTime> parseHistoryWindow(const std::string& text);

struct HistoryReportRow {
  HistoryKeyInfo key;
  HistoryUptime uptime;
  std::int64_t changes = 0;                 // in the window
  std::optional<HistoryChange> lastChange;  // ever; its state holds still
};

// One row per key the history knows, over [from, to); empty (and
// reader.error()) when the file cannot be read.
std::optional<std::vector<HistoryReportRow>> readHistoryReport(HistoryReader& reader,
                                                               HistoryTime from, HistoryTime to);

// A title line ("VEXILOR HISTORY - 24h since ... - 2 items, 1 port - FILE"),
// then one line per row: uptime, changes, the key, and its last change.
// Control characters show as spaces and "|" as "/", as in the check report.
std::string historyReportText(const std::string& file, const std::string& window, HistoryTime from,
                              const std::vector<HistoryReportRow>& rows);
// The same as one JSON object; times in Unix seconds.
std::string historyReportJson(const std::string& file, const std::string& window, HistoryTime from,
                              HistoryTime to, const std::vector<HistoryReportRow>& rows);
