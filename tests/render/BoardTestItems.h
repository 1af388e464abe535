// Items shared by the board tests.
#pragma once

#include <string>

#include "model/WatchItem.h"

namespace vxtest {

inline WatchItem portItem(const std::string& group, const std::string& title,
                          const std::string& ports, const std::string& status) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::TcpPorts;
  item.title = title;
  item.target = "127.0.0.1";
  item.ports = ports;
  item.status = status;
  return item;
}

inline WatchItem messageItem(ItemKind kind, const std::string& group, const std::string& title,
                             const std::string& status, const std::string& message) {
  WatchItem item;
  item.group = group;
  item.kind = kind;
  item.title = title;
  item.target = "http://127.0.0.1/";
  item.status = status;
  item.message = message;
  return item;
}

inline WatchItem sensorSourceItem(const std::string& group) {
  return makeSensorSource(group, "http://127.0.0.1/sensors");
}

}  // namespace vxtest
