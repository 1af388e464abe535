// Acknowledgements and silences as plain values, and the rules that apply
// them to items. An acknowledgement says that a down item (or one TCP port of
// it) is known: it ends by itself when the item is up again, when it fails
// in another way, or at the time chosen. A silence covers a group or everything for
// a while (maintenance): it ends only at its time, or when someone ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/HistoryTypes.h"
#include "model/WatchItem.h"

struct Acknowledgement {
  AckScope scope = AckScope::Item;
  // Item: the item's key (port empty) or one port's. Group: key.group only.
  // Everything: empty.
  HistoryKey key;
  std::string reason;        // Item: why it was down when acknowledged
  std::string by;            // who: a user name
  std::int64_t atMs = 0;     // when, Unix ms
  std::int64_t untilMs = 0;  // when it ends by itself, Unix ms; 0: when up again (items only)
  std::string note;

  bool operator==(const Acknowledgement&) const = default;
  bool isSilence() const { return scope != AckScope::Item; }
  bool expired(std::int64_t nowMs) const { return untilMs > 0 && nowMs >= untilMs; }
  // The same thing acknowledged (scope and key): one replaces the other.
  bool sameSubject(const Acknowledgement& other) const {
    return scope == other.scope && key == other.key;
  }
};

// What the check thread and the windows share: the acknowledgements in force,
// immutable once made.
using AcknowledgementSet = std::shared_ptr<const std::vector<Acknowledgement>>;
// The empty set, made once (immutable).
const AcknowledgementSet& noAcknowledgements();

// How an operator names what is acknowledged: "Group/Title", "Group/Title:port"
// (a TCP port), "Group" (a silenced group) or "*" (everything silenced).
std::string acknowledgementName(const Acknowledgement& ack);
// The name of an item, "Group/Title" (a sensor source by its URL, password
// hidden), and of one of its ports, "Group/Title:port".
std::string itemName(const WatchItem& item, std::string_view port = {});
// An item as a window or a script acknowledges it: its reason now, by the
// user running the program, from now until untilMs (0: until up again).
Acknowledgement acknowledgeItem(const WatchItem& item, std::int64_t nowMs, std::int64_t untilMs,
                                std::string note, std::string_view port = {});
// A silence of a group (empty: everything) from now until untilMs.
Acknowledgement silence(std::string group, std::int64_t nowMs, std::int64_t untilMs,
                        std::string note);
// The name of the user running this program ("uid 1000" when it has none).
std::string currentUserName();

// The kind of failure a reason tells, for comparing an acknowledged reason
// with today's: counts, times and sizes that change from probe to probe are
// left out ("timed out after 10001 ms" and "... 10002 ms" are one kind,
// "certificate expires in 13 days" and "in 12 days" too), what names the
// failure is kept (an HTTP status, a TCP item's ports, numbers inside words
// such as "E1001"). `kind` and `port` say whose reason it is: a TCP item's
// own message lists its down ports. Derived from the text alone, so that a
// reason stored by any version compares the same way.
std::string failureKind(std::string_view reason, ItemKind kind, bool ofPort = false);
// Whether `now` tells the same kind of failure as the `acknowledged` reason.
bool sameFailure(std::string_view acknowledged, std::string_view now, ItemKind kind,
                 bool ofPort = false);

// Applies the acknowledgements to one item: sets item.ack and each port's
// `acknowledged` from what covers it now, and appends to `ended` every item
// acknowledgement of this item or its ports that its results end (it is up,
// or down for another kind of failure). Expired ones are left out. Nothing is decided
// for an item not checked yet. Returns whether the item changed.
bool applyAcknowledgements(WatchItem& item, const std::vector<Acknowledgement>& acks,
                           std::int64_t nowMs, std::vector<Acknowledgement>& ended);

// "until up", "for 1 h", "for 4 h", "for 1 d", or a parsed "Nm", "Nh", "Nd"
// as milliseconds; empty when the text is none of those. 0: until up.
std::optional<std::int64_t> parseAckDuration(std::string_view text);
