// What vexilor-check prints: the state as JSON, or a monitoring-plugin report.
#pragma once

#include <string>
#include <vector>

#include "core/ConfigLoader.h"
#include "core/WatchItem.h"

// The schema version of reportJson's output.
inline constexpr int kReportSchema = 1;

// The whole state (file read, finished passes, options, items) as one JSON object.
std::string reportJson(const Settings& settings, long long passes,
                       const std::vector<WatchItem>& items);
// "VEXILOR OK - N items up" or "VEXILOR CRITICAL - K of N items down: ...",
// then one line per item.
std::string reportText(const std::vector<WatchItem>& items);
// Number of items that count as down (sensor sources never count).
int countDown(const std::vector<WatchItem>& items);
