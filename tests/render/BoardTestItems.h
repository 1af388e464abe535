// Items and list set-up shared by the board tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/UnitLibCheckThread.h"

namespace vxtest {

inline TServiceData PortItem(const std::string& group, const std::string& title,
                             const std::string& ports, const std::string& status) {
  TServiceData d;
  d.Group = group;
  d.ServiceType = tstPortScanner;
  d.Title = title;
  d.Server = "127.0.0.1";
  d.Port = ports;
  d.Status = status;
  return d;
}

inline TServiceData MessageItem(TServiceType type, const std::string& group,
                                const std::string& title, const std::string& status,
                                const std::string& msg) {
  TServiceData d;
  d.Group = group;
  d.ServiceType = type;
  d.Title = title;
  d.Server = "http://127.0.0.1/";
  d.Status = status;
  d.Msg = msg;
  return d;
}

inline TServiceData DefinitionItem(const std::string& group) {
  TServiceData d;
  d.Group = group;
  d.ServiceType = tstImportStatusDef;
  d.Title = "ImportStatus";
  d.Server = "http://127.0.0.1/sensors";
  d.Status = "T";
  return d;
}

// Puts these items into ServiceList, replacing what it held.
inline void SetItems(const std::vector<TServiceData>& items) {
  TServiceVector v;
  for (const auto& d : items) v.push_back(std::make_unique<TService>(d));
  ServiceList->Replace(std::move(v));
}

}  // namespace vxtest
