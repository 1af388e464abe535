#include "tools/CheckReport.h"

#include <nlohmann/json.hpp>

int countDown(const std::vector<WatchItem>& items) {
  int n = 0;
  for (const auto& item : items) n += isItemDown(item) ? 1 : 0;
  return n;
}

std::string reportJson(const Settings& settings, long long passes,
                       const std::vector<WatchItem>& items) {
  nlohmann::ordered_json j;
  j["schema"] = kReportSchema;
  j["config"] = settings.configFile;
  j["passes"] = passes;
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
                    {"up", !isItemDown(item)}});
  }
  j["items"] = std::move(list);
  // Texts from the network may hold invalid UTF-8; replace rather than fail.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string reportText(const std::vector<WatchItem>& items) {
  int counted = 0;
  std::string downTitles;
  for (const auto& item : items) {
    if (item.kind == ItemKind::SensorSource) continue;
    ++counted;
    if (isItemDown(item)) downTitles += (downTitles.empty() ? "" : ", ") + item.title;
  }
  const int down = countDown(items);
  std::string out = down == 0 ? "VEXILOR OK - " + std::to_string(counted) + " items up\n"
                              : "VEXILOR CRITICAL - " + std::to_string(down) + " of " +
                                    std::to_string(counted) + " items down: " + downTitles + "\n";
  for (const auto& item : items) {
    if (item.kind == ItemKind::SensorSource) {
      out += "[" + item.group + "] import " + item.target + "\n";
      continue;
    }
    out += std::string(isItemDown(item) ? "DOWN " : "UP   ") + "[" + item.group + "] " +
           item.title + " - " + item.target;
    if (item.kind == ItemKind::TcpPorts) out += " ports " + item.ports + " status " + item.status;
    if (!item.message.empty()) out += " - " + item.message;
    out += "\n";
  }
  return out;
}
