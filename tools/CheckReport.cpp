#include "tools/CheckReport.h"

#include <nlohmann/json.hpp>

#include "core/UnitLoadConfig.h"

int CountDown(const std::vector<TServiceData>& items) {
  int n = 0;
  for (const auto& s : items) n += IsServiceDown(s) ? 1 : 0;
  return n;
}

std::string ReportJson(const std::vector<TServiceData>& items) {
  nlohmann::ordered_json j;
  j["ConfigFileName"] = ConfigFileName.Get();
  j["OptionAlign"] = OptionAlign.Get();
  j["OptionWidth"] = OptionWidth.load();
  j["OptionAutoHide"] = OptionAutoHide.load();
  j["OptionTimeout"] = OptionTimeout.load();
  j["OptionCheckInterval"] = OptionCheckInterval.load();
  j["LoopCounter"] = LoopCounter.load();
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : items) {
    list.push_back({{"Group", s.Group},
                    {"ServiceType", ServiceTypeName(s.ServiceType)},
                    {"Title", s.Title},
                    {"Server", s.Server},
                    {"Port", s.Port},
                    {"Status", s.Status},
                    {"Msg", s.Msg}});
  }
  j["ServiceList"] = std::move(list);
  // Texts from the network may hold invalid UTF-8; replace rather than fail.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string ReportText(const std::vector<TServiceData>& items) {
  int counted = 0;
  std::string downTitles;
  for (const auto& s : items) {
    if (s.ServiceType == tstImportStatusDef) continue;
    ++counted;
    if (IsServiceDown(s)) downTitles += (downTitles.empty() ? "" : ", ") + s.Title;
  }
  const int down = CountDown(items);
  std::string out = down == 0 ? "VEXILOR OK - " + std::to_string(counted) + " items up\n"
                              : "VEXILOR CRITICAL - " + std::to_string(down) + " of " +
                                    std::to_string(counted) + " items down: " + downTitles + "\n";
  for (const auto& s : items) {
    if (s.ServiceType == tstImportStatusDef) {
      out += "[" + s.Group + "] import " + s.Server + "\n";
      continue;
    }
    out += std::string(IsServiceDown(s) ? "DOWN " : "UP   ") + "[" + s.Group + "] " + s.Title +
           " - " + s.Server;
    if (s.ServiceType == tstPortScanner) out += " ports " + s.Port + " status " + s.Status;
    if (!s.Msg.empty()) out += " - " + s.Msg;
    out += "\n";
  }
  return out;
}
