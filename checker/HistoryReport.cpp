/*
 * Turns a window such as "7d" into milliseconds, reads each history key's uptime, change count and
 * latest change from a HistoryReader, and renders those rows as aligned text or as JSON. The
 * caller parses the window, derives `from` as `to` minus it, reads the rows, then formats them.
 * One failed query makes the whole read empty rather than a partial report.
 */
#include "checker/HistoryReport.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "checker/CheckReport.h"

namespace {
constexpr HistoryTime kHourMs = 3600000;
// Ten years of 24-hour days, 87600 hours: the longest window accepted.
constexpr long long kMaxHours = 24LL * 3650;

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string localTime(HistoryTime ms) {
  // Milliseconds are cut to whole seconds and shown in the local time zone.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

double seconds(HistoryTime ms) { return static_cast<double>(ms) / 1000.0; }

std::string plural(std::int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}
}  // namespace

std::optional<HistoryTime> parseHistoryWindow(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  if (unit != 'h' && unit != 'd') return std::nullopt;
  long long n = 0;
  const char* end = text.data() + text.size() - 1;
  const auto [p, error] = std::from_chars(text.data(), end, n);
  // Zero and negative counts are refused, so "0h" is empty.
  if (error != std::errc() || p != end || text[0] == '+' || n < 1) return std::nullopt;
  // Days are checked against the cap before multiplying, so a huge day count cannot overflow; it
  // becomes one past the cap and the next line refuses it. "3650d" gives 87600 hours and is
  // accepted, "3651d" is refused, and "7d" gives 168 hours, 604800000 ms.
  const long long hours = unit == 'h' ? n : (n > kMaxHours / 24 ? kMaxHours + 1 : n * 24);
  if (hours > kMaxHours) return std::nullopt;
  return hours * kHourMs;
}

std::optional<std::vector<HistoryReportRow>> readHistoryReport(HistoryReader& reader,
                                                               HistoryTime from, HistoryTime to) {
  const auto keys = reader.keys();
  if (!keys) return std::nullopt;
  std::vector<HistoryReportRow> rows;
  for (const HistoryKeyInfo& key : *keys) {
    HistoryReportRow row;
    row.key = key;
    const auto uptime = reader.uptime(key.id, from, to);
    const auto changes = reader.changeCount(key.id, from, to);
    // One change, bounded only by `to`, so the last change may lie before the window.
    const auto last = reader.lastChanges(key.id, 1, to);
    // Any failed query drops every row; the caller then reports reader.error().
    if (!uptime || !changes || !last) return std::nullopt;
    row.uptime = *uptime;
    row.changes = *changes;
    if (!last->empty()) row.lastChange = last->front();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string historyReportText(const std::string& file, const std::string& window, HistoryTime from,
                              const std::vector<HistoryReportRow>& rows) {
  std::int64_t items = 0, ports = 0;
  // A key without a port counts as an item, one with a port as a port: two plain keys and one port
  // key give "2 items, 1 port".
  for (const auto& r : rows) ++(r.key.key.port.empty() ? items : ports);
  std::string out =
      "VEXILOR HISTORY - " + plainReportText(window) + " since " + localTime(from) + " - " +
      (rows.empty() ? std::string("nothing recorded yet")
                    : plural(items, "item") + (ports > 0 ? ", " + plural(ports, "port") : "")) +
      " - " + plainReportText(file) + "\n";
  for (const auto& r : rows) {
    char figure[32];
    // An uptime with no percent prints as 0.00 here, while the JSON gives null.
    std::snprintf(figure, sizeof figure, "%6.2f %% up", r.uptime.percent().value_or(0.0));
    char changes[32];
    std::snprintf(changes, sizeof changes, "%4lld change%s", static_cast<long long>(r.changes),
                  r.changes == 1 ? " " : "s");
    const HistoryKey& k = r.key.key;
    out += std::string(figure) + " " + changes + "  [" + plainReportText(k.group) + "] " +
           plainReportText(k.title);
    if (!k.target.empty()) out += " - " + plainReportText(k.target);
    if (!k.port.empty()) out += " port " + plainReportText(k.port);
    if (r.lastChange) {
      out += std::string(" - ") + historyStateName(r.lastChange->state) + " since " +
             localTime(r.lastChange->at);
      if (!r.lastChange->reason.empty()) out += ": " + plainReportText(r.lastChange->reason);
    } else {
      out += " - no change recorded";
    }
    out += "\n";
  }
  return out;
}

std::string historyReportJson(const std::string& file, const std::string& window, HistoryTime from,
                              HistoryTime to, const std::vector<HistoryReportRow>& rows) {
  using Json = nlohmann::ordered_json;
  Json j;
  j["schema"] = kHistoryReportSchema;
  j["file"] = file;
  j["since"] = window;
  j["from"] = seconds(from);
  j["to"] = seconds(to);
  auto list = Json::array();
  for (const auto& r : rows) {
    const HistoryKey& k = r.key.key;
    const auto percent = r.uptime.percent();
    Json last = nullptr;
    if (r.lastChange)
      last = {{"at", seconds(r.lastChange->at)},
              {"state", historyStateName(r.lastChange->state)},
              {"reason", r.lastChange->reason},
              {"forSeconds", seconds(r.lastChange->lastedMs)}};
    list.push_back({{"group", k.group},
                    {"kind", itemKindName(k.kind)},
                    {"title", k.title},
                    {"target", k.target},
                    {"port", k.port},
                    {"uptimePercent", percent ? Json(*percent) : Json(nullptr)},
                    {"upSeconds", seconds(r.uptime.upMs)},
                    {"downSeconds", seconds(r.uptime.downMs)},
                    {"unknownSeconds", seconds(r.uptime.unknownMs)},
                    {"changes", r.changes},
                    {"lastChange", std::move(last)}});
  }
  j["items"] = std::move(list);
  // Texts from the network may hold invalid UTF-8; replace rather than fail.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
