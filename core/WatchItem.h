// One watched item as a plain value: what the loader makes, the check thread
// updates and the renderer and reports read.
#pragma once

#include <cstdint>
#include <string>

enum class ItemKind : std::uint8_t {
  TcpPorts,      // one host and a list of TCP ports
  HttpAlive,     // one URL answering a small JSON status
  SensorSource,  // one URL answering a JSON list of sensors; never drawn
  Sensor,        // one sensor of a source; made by the check thread only
};

// "tcp", "http", "sensor-source" or "sensor", as reports name the kinds.
const char* itemKindName(ItemKind kind);

struct WatchItem {
  std::string group;
  ItemKind kind = ItemKind::TcpPorts;
  std::string title;
  std::string target;   // host, or the URL of an HTTP item, source or sensor; empty: never probed
  std::string ports;    // TCP items only: entries separated by ","
  std::string status;   // "T" up / "F" down, one character per port entry, else one
  std::string message;  // last message of an HTTP item or sensor

  bool operator==(const WatchItem&) const = default;
};

// Items as the loader makes them: status "T" per port entry, or one "T".
WatchItem makeTcpItem(const std::string& group, const std::string& title, const std::string& host,
                      const std::string& ports);
WatchItem makeHttpAliveItem(const std::string& group, const std::string& title,
                            const std::string& url);
WatchItem makeSensorSource(const std::string& group, const std::string& url);

// The one rule of "down" that the board and every report share: any status
// character but "T", or, for a TCP item, fewer characters than port entries.
// A sensor source is never drawn and never counts.
bool isItemDown(const WatchItem& item);
