// What vexilor-check prints: the state as JSON, or a monitoring-plugin report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConfigLoader.h"
#include "core/BoardSnapshot.h"

// The schema version of reportJson's output.
inline constexpr int kReportSchema = 1;

// The whole state (file read, finished passes, seconds since the last of
// them, options, items) as one JSON object; the age is null without a pass.
std::string reportJson(const Settings& settings, long long passes,
                       const std::vector<WatchItem>& items,
                       std::optional<double> lastPassAgeSeconds = std::nullopt);
// "VEXILOR OK - N items up", "VEXILOR CRITICAL - K of N items down: ..." or
// "VEXILOR UNKNOWN - K of N items not checked: ...", each followed by the
// performance data " | up=N down=N unknown=N", then one line per item.
std::string reportText(const std::vector<WatchItem>& items);
// The state in the Prometheus text format: vexilor_up per TCP port and per
// HTTP item, sensor and failed sensor source (items not checked yet have
// none), vexilor_items by state, and vexilor_last_pass_timestamp_seconds
// (reportTime, unix seconds) when at least one pass ran.
std::string reportPrometheus(const std::vector<WatchItem>& items, long long passes,
                             long long reportTime);
// A text as one line of a plain report: control characters become spaces
// and "|" becomes "/", so that monitoring systems read it as one line of text.
std::string plainReportText(std::string_view text);
// Items drawn and counted in that state (a sensor source only while it
// stands for its sensors).
int countItems(const std::vector<WatchItem>& items, ItemState state);
