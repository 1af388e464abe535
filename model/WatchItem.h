// One watched item as a plain value: what the loader makes, the check thread
// updates and the renderer and reports read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class ItemKind : std::uint8_t {
  TcpPorts,      // one host and a list of TCP ports
  HttpAlive,     // one URL answering a small JSON status
  SensorSource,  // one URL answering a JSON list of sensors; never drawn
  Sensor,        // one sensor of a source; made by the check thread only
  WebPage,       // one URL of an ordinary page: up on a 2xx reply (holding a text, when given)
};

// "tcp", "http", "sensor-source", "sensor" or "page", as reports name the kinds.
const char* itemKindName(ItemKind kind);

// The outcome of one port entry's last probe (TCP items).
struct PortResult {
  std::string port;    // as written: a number or a service name
  int number = 0;      // the port's number; 0 when the entry names none
  bool up = false;
  std::string reason;  // why it is down ("refused", "timed out after 200 ms", ...); "" when up
  // Down, and an acknowledgement or silence covers it.
  bool acknowledged = false;
  bool operator==(const PortResult&) const = default;
};

// How long the last probe took, in milliseconds; negative: not known. Not
// part of an item's result: a new time alone is no change on the board.
struct ProbeTiming {
  double totalMs = -1;         // TCP: the slowest port; HTTP: the complete reply
  double connectMs = -1;       // HTTP: until the connection stood
  double firstByteMs = -1;     // HTTP: until the first byte of the reply
  std::vector<double> portMs;  // TCP: the connect time of each of portResults
  bool operator==(const ProbeTiming&) const = default;
};

// What an acknowledgement covers: one item or port, a group, or everything
// (the last two are silences: maintenance for a while).
enum class AckScope : std::uint8_t { Item, Group, Everything };

// The acknowledgement or silence that covers a down item: the item is then
// drawn in its own colour and counted apart, neither up nor down.
struct AckMark {
  AckScope scope = AckScope::Item;
  std::string port;     // an acknowledgement of one port (the first, when several)
  std::string by;       // who acknowledged (a user name)
  std::int64_t atMs = 0;     // when, Unix ms
  std::int64_t untilMs = 0;  // when it ends by itself, Unix ms; 0: when the item is up again
  std::string note;
  bool operator==(const AckMark&) const = default;
};

struct WatchItem {
  std::string group;
  ItemKind kind = ItemKind::TcpPorts;
  std::string title;
  std::string target;   // host, or the URL of an HTTP item, source or sensor; empty: never probed
  std::string ports;    // TCP items only: entries separated by ","
  std::string contains;  // pages only: text the body must hold; "" asks for none
  // "T" up, "F" down, "?" not probed yet: one character per port entry, else one.
  // A sensor source is "F" only while it has no sensors and its last fetch
  // failed: then it stands for them as one down row of its own.
  std::string status;
  std::string message;  // last message; for a TCP item the down ports and why
  // TCP items: one per port entry that is not empty, in order, once probed.
  std::vector<PortResult> portResults;
  ProbeTiming timing;
  // HTTPS items and sources: when the server's certificate ends, Unix
  // seconds, as the last probe saw it; 0 while not known.
  std::int64_t certNotAfter = 0;
  // Unix time in ms when the check thread saw the item's state change last
  // (its first result counts as one); 0 while not known.
  std::int64_t sinceMs = 0;
  // Set by the check thread while the item is down and acknowledged or
  // silenced (for a TCP item: every down port is).
  std::optional<AckMark> ack;
  // The item's own probe settings, written after its target as ";key=value".
  // Time-out in ms: a port's connect wait, an HTTP item's whole request; 0:
  // the default of its kind ([Options] Timeout for ports, the HTTP limit).
  int timeoutMs = 0;
  // A failed probe is tried again this often before the item shows down.
  int retries = 0;
  // Probed again this long after its last probe ended; -1: CheckInterval.
  int everyMs = -1;

  bool operator==(const WatchItem&) const = default;
};

// Equal in everything but the timing: what the board and the reports show.
bool sameResult(const WatchItem& a, const WatchItem& b);
// What makes an item the same item across passes, reloads and restarts: its
// group, kind, title, target and ports, as one text.
std::string itemIdentity(const WatchItem& item);
// The message of a TCP item from its port results: the ports that are down,
// grouped by reason ("25, 110 refused; 443 timed out after 200 ms").
std::string portResultsMessage(const std::vector<PortResult>& results);

// Items as the loader makes them: not probed yet, "?" per port entry (but
// "T" for an empty entry, which is no port) or one "?".
WatchItem makeTcpItem(const std::string& group, const std::string& title, const std::string& host,
                      const std::string& ports);
// A TCP target that cannot be probed: down from the start, with the reason.
WatchItem makeBadTcpItem(const std::string& group, const std::string& title,
                         const std::string& target, const std::string& reason);
// An include whose lines could not be had: a down "http" row (it was an
// HTTP fetch) titled with its URL, password hidden, and the reason as its
// message. It has no target, so it is never probed: it stands until the next
// load fetches the include again.
WatchItem makeFailedInclude(const std::string& group, const std::string& url,
                            const std::string& reason);
// A configuration file that could not be loaded at all: one down row in the
// group "Configuration", titled with the file, with the reason as its
// message; never probed, so the board says why instead of showing nothing
// as up. A load that succeeds later replaces it.
WatchItem makeFailedConfig(const std::string& file, const std::string& reason);
WatchItem makeHttpAliveItem(const std::string& group, const std::string& title,
                            const std::string& url);
WatchItem makeSensorSource(const std::string& group, const std::string& url);
WatchItem makePageItem(const std::string& group, const std::string& title, const std::string& url,
                       const std::string& contains);

enum class ItemState { Up, Down, Unknown };

// The one rule that the board and every report share. Down: any "F" (or any
// other character but "T" and "?"), or, for a TCP item, fewer characters than
// port entries. Unknown: otherwise any "?" (not probed yet), or no status at
// all. Up: only "T".
ItemState itemState(const WatchItem& item);
inline bool isItemDown(const WatchItem& item) { return itemState(item) == ItemState::Down; }
// Down, but acknowledged or silenced: neither up nor down for the board's
// state, the notifications and the exit status.
inline bool isItemAcknowledged(const WatchItem& item) {
  return item.ack.has_value() && isItemDown(item);
}
// Down and not acknowledged: what makes the board red.
inline bool isItemAlarming(const WatchItem& item) {
  return !item.ack.has_value() && isItemDown(item);
}
// Whether the board draws the item and the reports count it: everything but
// a sensor source that stands for nobody (it has sensors, or no failure).
bool isItemShown(const WatchItem& item);

// A TCP target "host:ports" or "[IPv6 address]:ports", taken apart. error is
// empty when the target can be probed, else a sentence naming it.
struct TcpTarget {
  std::string host;
  std::string ports;
  std::string error;
};
TcpTarget parseTcpTarget(const std::string& target);
