// What vexilor-check prints: the loaded state as JSON, or a monitoring-plugin report.
#pragma once

#include <string>
#include <vector>

#include "core/UnitLibCheckThread.h"

// The whole state (options, pass counter, items) as one JSON object.
std::string ReportJson(const std::vector<TServiceData>& items);
// "VEXILOR OK - N items up" or "VEXILOR CRITICAL - K of N items down: ...",
// then one line per item.
std::string ReportText(const std::vector<TServiceData>& items);
// Number of items that count as down (definitions never count).
int CountDown(const std::vector<TServiceData>& items);
