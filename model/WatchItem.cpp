#include "model/WatchItem.h"

#include <algorithm>
#include <utility>

#include "model/TextFields.h"

const char* itemKindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::TcpPorts: return "tcp";
    case ItemKind::HttpAlive: return "http";
    case ItemKind::SensorSource: return "sensor-source";
    case ItemKind::Sensor: return "sensor";
    case ItemKind::WebPage: return "page";
  }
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
  // An empty entry ("80,,443", "80,") is no port: never probed, "T" for good,
  // so that it counts for nothing in the item's state.
  forEachField(ports, ',', [&](std::string_view p) { item.status += p.empty() ? 'T' : '?'; });
  return item;
}

WatchItem makeHttpAliveItem(const std::string& group, const std::string& title,
                            const std::string& url) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::HttpAlive;
  item.title = title;
  item.target = url;
  item.status = "?";
  return item;
}

WatchItem makeSensorSource(const std::string& group, const std::string& url) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::SensorSource;
  item.title = "ImportStatus";
  item.target = url;
  item.status = "?";
  return item;
}

WatchItem makePageItem(const std::string& group, const std::string& title, const std::string& url,
                       const std::string& contains) {
  WatchItem item = makeHttpAliveItem(group, title, url);
  item.kind = ItemKind::WebPage;
  item.contains = contains;
  return item;
}

WatchItem makeBadTcpItem(const std::string& group, const std::string& title,
                         const std::string& target, const std::string& reason) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::TcpPorts;
  item.title = title;
  item.target = target;  // as written; nothing is probed
  item.status = "F";
  item.message = reason;
  return item;
}

WatchItem makeFailedInclude(const std::string& group, const std::string& url,
                            const std::string& reason) {
  WatchItem item;
  item.group = group;
  item.kind = ItemKind::HttpAlive;
  item.title = redactUrl(url);
  item.status = "F";
  item.message = reason;
  return item;
}

WatchItem makeFailedConfig(const std::string& file, const std::string& reason) {
  WatchItem item = makeFailedInclude("Configuration", file, reason);
  item.title = file;
  return item;
}

bool sameResult(const WatchItem& a, const WatchItem& b) {
  return a.group == b.group && a.kind == b.kind && a.title == b.title && a.target == b.target &&
         a.ports == b.ports && a.status == b.status && a.message == b.message &&
         a.portResults == b.portResults && a.sinceMs == b.sinceMs &&
         a.contains == b.contains && a.certNotAfter == b.certNotAfter &&
         a.timeoutMs == b.timeoutMs && a.retries == b.retries && a.everyMs == b.everyMs;
}

std::string itemIdentity(const WatchItem& item) {
  std::string key = item.group;
  key += '\x1f';
  key += itemKindName(item.kind);
  for (const std::string* part : {&item.title, &item.target, &item.ports}) {
    key += '\x1f';
    key += *part;
  }
  return key;
}

std::string portResultsMessage(const std::vector<PortResult>& results) {
  // Reasons in the order they first occur, each with its ports.
  std::vector<std::pair<std::string, std::string>> groups;
  for (const PortResult& r : results) {
    if (r.up) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == r.reason; });
    if (it == groups.end())
      groups.emplace_back(r.reason, r.port);
    else
      it->second += ", " + r.port;
  }
  std::string message;
  for (const auto& [reason, ports] : groups)
    message += (message.empty() ? "" : "; ") + ports + (reason.empty() ? "" : " " + reason);
  return message;
}

ItemState itemState(const WatchItem& item) {
  if (item.kind == ItemKind::SensorSource)
    return item.status == "F" ? ItemState::Down : item.status == "T" ? ItemState::Up
                                                                     : ItemState::Unknown;
  bool unknown = item.status.empty();
  for (char c : item.status) {
    if (c == '?') unknown = true;
    else if (c != 'T') return ItemState::Down;
  }
  if (item.kind == ItemKind::TcpPorts &&
      item.status.size() < static_cast<std::size_t>(fieldCount(item.ports, ",")))
    return ItemState::Down;
  return unknown ? ItemState::Unknown : ItemState::Up;
}

bool isItemShown(const WatchItem& item) {
  return item.kind != ItemKind::SensorSource || item.status == "F";
}

TcpTarget parseTcpTarget(const std::string& target) {
  TcpTarget t;
  auto fail = [&](const std::string& why) {
    t.error = "The target \"" + target + "\" cannot be probed: " + why + ".";
    return t;
  };
  std::string rest;
  if (!target.empty() && target[0] == '[') {
    const auto close = target.find(']');
    if (close == std::string::npos) return fail("the IPv6 address has no closing \"]\"");
    t.host = target.substr(1, close - 1);
    rest = target.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return fail("a \":\" must follow the \"]\"");
    if (!rest.empty()) rest.erase(0, 1);
    else return fail("it names no port");
    if (rest.find(':') != std::string::npos) return fail("it holds more than one port list");
  } else {
    // host:ports; the port list ends at a second ":".
    t.host = extractField(1, target, ":");
    rest = extractField(2, target, ":");
    if (target.find(':') == std::string::npos)
      return fail(target.empty() ? "it is empty" : "it names no port (write host:port)");
  }
  // A bare IPv6 address is taken apart at its first colons: say how to write it.
  const char* ipv6Hint =
      target[0] != '[' && fieldCount(target, ":") > 2
          ? " (an IPv6 address must be written in brackets, as [::1]:22)"
          : "";
  if (t.host.empty()) return fail(std::string("it names no host") + ipv6Hint);
  bool anyPort = false;
  forEachField(rest, ',', [&](std::string_view p) { anyPort |= !p.empty(); });
  if (!anyPort) return fail(std::string("it names no port") + ipv6Hint);
  t.ports = rest;
  return t;
}
