/*
 * Builds the starting values of the items the loader makes, names each kind for reports, and holds
 * the one test of whether an item counts as down.
 */
#include "core/WatchItem.h"

#include "core/TextFields.h"

const char* itemKindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::TcpPorts: return "tcp";
    case ItemKind::HttpAlive: return "http";
    case ItemKind::SensorSource: return "sensor-source";
    case ItemKind::Sensor: return "sensor";
  }
  // Reached only for a value outside the four enumerators, since every case returns.
  return "unknown";
}

WatchItem makeTcpItem(const std::string& group, const std::string& title, const std::string& host,
                      const std::string& ports) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::TcpPorts;
  item.title = title;
  item.target = host;
  item.ports = ports;
  // One 'T' for each comma-separated entry, as fieldCount counts them, so every port starts up.
  item.status.assign(static_cast<std::size_t>(fieldCount(ports, ",")), 'T');
  return item;
}

WatchItem makeHttpAliveItem(const std::string& group, const std::string& title,
                            const std::string& url) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::HttpAlive;
  item.title = title;
  item.target = url;
  item.status = "T";
  return item;
}

WatchItem makeSensorSource(const std::string& group, const std::string& url) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::SensorSource;
  item.title = "ImportStatus";
  item.target = url;
  item.status = "T";
  return item;
}

bool isItemDown(const WatchItem& item) {
  if (item.kind == ItemKind::SensorSource) return false;
  // Any character other than 'T' means down, so 'TF' is down; an empty status passes this test. A
  // TCP item with ports '22,80' and status 'T' is down through the length test below.
  if (item.status.find_first_not_of('T') != std::string::npos) return true;
  return item.kind == ItemKind::TcpPorts &&
         item.status.size() < static_cast<std::size_t>(fieldCount(item.ports, ","));
}
