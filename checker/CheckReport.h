// What vexilor-check prints: the state as JSON, or a monitoring-plugin report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigLoader.h"
#include "model/BoardSnapshot.h"

// The schema version of reportJson's output.
inline constexpr int kReportSchema = 1;

// The whole state (file read, finished passes, seconds since the last of
// them, options, items) as one JSON object; the age is null without a pass.
std::string reportJson(const Settings& settings, long long passes,
                       const std::vector<WatchItem>& items,
                       std::optional<double> lastPassAgeSeconds = std::nullopt);
// "VEXILOR OK - N items up", "VEXILOR CRITICAL - K of N items down: ..." or
// "VEXILOR UNKNOWN - K of N items not checked: ...", with the acknowledged
// items counted apart when there are any (", 1 acknowledged" or " (1
// acknowledged)"), each followed by the performance data " | up=N down=N
// unknown=N acknowledged=N", then one line per item ("ACK" in place of
// "DOWN" for an acknowledged one, with who, until when and the note).
std::string reportText(const std::vector<WatchItem>& items);
// The state in the Prometheus text format: vexilor_up and
// vexilor_acknowledged per TCP port and per HTTP item, sensor and failed
// sensor source (items not checked yet have none), vexilor_items by state, and vexilor_last_pass_timestamp_seconds
// (reportTime, unix seconds) when at least one pass ran.
std::string reportPrometheus(const std::vector<WatchItem>& items, long long passes,
                             long long reportTime);
// A text as one line of a plain report: control characters become spaces
// and "|" becomes "/", so that monitoring systems read it as one line of text.
std::string plainReportText(std::string_view text);
// Items drawn and counted in that state (a sensor source only while it
// stands for its sensors).
int countItems(const std::vector<WatchItem>& items, ItemState state);

// "item", "group" or "everything", as the reports name the scopes.
const char* ackScopeName(AckScope scope);
// Unix ms as local time, "2026-05-01 10:00:00".
std::string localTimeText(std::int64_t unixMs);
// The acknowledgements and silences in force, one line each: name, scope,
// who and when, until when, the reason and the note.
std::string acknowledgementsText(const std::string& file, const std::vector<Acknowledgement>& acks);
// The same as one JSON object: {"schema", "file", "acks": [{"name", "scope",
// "reason", "by", "at", "until", "note"}]}, times in Unix seconds, "until"
// null for "until up".
std::string acknowledgementsJson(const std::string& file, const std::vector<Acknowledgement>& acks);
