/*
 * Renders a list of watch items as an indented JSON document or as a plain-text status report.
 * reportText adds up the hidden-filtered items itself and takes the down and unknown totals from
 * countItems. Both therefore count only items for which isItemShown holds.
 */
#include "tools/CheckReport.h"

#include <nlohmann/json.hpp>

int countItems(const std::vector<WatchItem>& items, ItemState state) {
  int n = 0;
  // Items that are not shown never count, whatever their state.
  for (const auto& item : items) n += isItemShown(item) && itemState(item) == state ? 1 : 0;
  return n;
}

std::string reportJson(const Settings& settings, long long passes,
                       const std::vector<WatchItem>& items,
                       std::optional<double> lastPassAgeSeconds) {
  nlohmann::ordered_json j;
  j["schema"] = kReportSchema;
  j["config"] = settings.configFile;
  j["passes"] = passes;
  // A missing age becomes JSON null rather than dropping the key, so every report has the same
  // keys.
  j["lastPassAgeSeconds"] = lastPassAgeSeconds ? nlohmann::ordered_json(*lastPassAgeSeconds)
                                               : nlohmann::ordered_json(nullptr);
  j["options"] = {{"align", settings.align},
                  {"width", settings.width},
                  {"autoHide", settings.autoHide},
                  {"timeout", settings.timeout},
                  {"checkInterval", settings.checkInterval}};
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    list.push_back({{"group", item.group},
                    {"kind", itemKindName(item.kind)},
                    {"title", item.title},
                    {"target", item.target},
                    {"ports", item.kind == ItemKind::TcpPorts ? item.ports : std::string()},
                    {"status", item.status},
                    {"message", item.message},
                    {"up", itemState(item) == ItemState::Unknown
                               ? nlohmann::ordered_json(nullptr)
                               : nlohmann::ordered_json(itemState(item) == ItemState::Up)}});
  }
  j["items"] = std::move(list);
  // Texts from the network may hold invalid UTF-8; replace rather than fail.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string reportText(const std::vector<WatchItem>& items) {
  int counted = 0;
  std::string downTitles, unknownTitles;
  // A sensor source is named by its target, not its title.
  auto titleOf = [](const WatchItem& item) {
    return item.kind == ItemKind::SensorSource ? item.target : item.title;
  };
  for (const auto& item : items) {
    if (!isItemShown(item)) continue;
    ++counted;
    const ItemState state = itemState(item);
    // Any state other than Down lands in unknownTitles, but Up items are never appended. Each list
    // stays comma-separated: "a" then "b" gives "a, b".
    std::string& titles = state == ItemState::Down ? downTitles : unknownTitles;
    if (state != ItemState::Up) titles += (titles.empty() ? "" : ", ") + titleOf(item);
  }
  const int down = countItems(items, ItemState::Down);
  const int unknown = countItems(items, ItemState::Unknown);
  const std::string of = " of " + std::to_string(counted) + " items ";
  // Down outranks not checked. With 5 shown items, 1 down and 2 unknown, the line is "VEXILOR
  // CRITICAL - 1 of 5 items down: " followed by the down titles. OK appears only when both counts
  // are zero.
  std::string out = down > 0      ? "VEXILOR CRITICAL - " + std::to_string(down) + of + "down: " +
                                   downTitles + "\n"
                    : unknown > 0 ? "VEXILOR UNKNOWN - " + std::to_string(unknown) + of +
                                        "not checked: " + unknownTitles + "\n"
                                  : "VEXILOR OK - " + std::to_string(counted) + " items up\n";
  // This listing covers every item, hidden ones included. A sensor source gets its DOWN suffix
  // only while shown.
  for (const auto& item : items) {
    if (item.kind == ItemKind::SensorSource) {
      out += "[" + item.group + "] import " + item.target;
      if (isItemShown(item)) out += " - DOWN - " + item.message;
      out += "\n";
      continue;
    }
    const ItemState state = itemState(item);
    // Each prefix is padded to five characters so the group columns line up.
    out += std::string(state == ItemState::Down ? "DOWN " : state == ItemState::Up ? "UP   " : "?    ") +
           "[" + item.group + "] " + item.title + " - " + item.target;
    if (item.kind == ItemKind::TcpPorts) out += " ports " + item.ports + " status " + item.status;
    if (!item.message.empty()) out += " - " + item.message;
    out += "\n";
  }
  return out;
}
