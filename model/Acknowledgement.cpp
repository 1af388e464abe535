#include "model/Acknowledgement.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>

#include "model/TextFields.h"

const AcknowledgementSet& noAcknowledgements() {
  static const AcknowledgementSet empty = std::make_shared<const std::vector<Acknowledgement>>();
  return empty;
}

std::string itemName(const WatchItem& item, std::string_view port) {
  std::string name = item.group + "/" +
                     (item.kind == ItemKind::SensorSource ? redactUrl(item.target) : item.title);
  if (!port.empty()) name += ":" + std::string(port);
  return name;
}

std::string acknowledgementName(const Acknowledgement& ack) {
  switch (ack.scope) {
    case AckScope::Everything:
      return "*";
    case AckScope::Group:
      return ack.key.group;
    case AckScope::Item:
      break;
  }
  std::string name = ack.key.group + "/" +
                     (ack.key.kind == ItemKind::SensorSource ? ack.key.target : ack.key.title);
  if (!ack.key.port.empty()) name += ":" + ack.key.port;
  return name;
}

std::string currentUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

Acknowledgement acknowledgeItem(const WatchItem& item, std::int64_t nowMs, std::int64_t untilMs,
                                std::string note, std::string_view port) {
  Acknowledgement ack;
  ack.scope = AckScope::Item;
  ack.key = historyKeyOf(item, std::string(port));
  if (port.empty()) {
    ack.reason = item.message;
  } else {
    for (const PortResult& r : item.portResults)
      if (r.port == port) ack.reason = r.reason;
  }
  ack.by = currentUserName();
  ack.atMs = nowMs;
  ack.untilMs = untilMs;
  ack.note = std::move(note);
  return ack;
}

Acknowledgement silence(std::string group, std::int64_t nowMs, std::int64_t untilMs,
                        std::string note) {
  Acknowledgement ack;
  ack.scope = group.empty() ? AckScope::Everything : AckScope::Group;
  ack.key.group = std::move(group);
  ack.by = currentUserName();
  ack.atMs = nowMs;
  ack.untilMs = untilMs;
  ack.note = std::move(note);
  return ack;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Every number that stands on its own becomes "#" ("after 5001 ms",
// "10.0.0.5", "1,024 bytes"); one that is part of a word stays ("TLSv1.3").
void appendMasked(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!isDigit(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() &&
           (isDigit(text[j]) || ((text[j] == '.' || text[j] == ',') && j + 1 < text.size() &&
                                 isDigit(text[j + 1]))))
      ++j;
    if (i > 0 && isWordChar(text[i - 1])) out.append(text.substr(i, j - i));
    else out += '#';
    i = j;
  }
}

// The kind of one reason, not a TCP item's list of ports.
std::string reasonKind(std::string_view reason) {
  std::string out;
  // A certificate about to end: the days left count down every day.
  for (std::string_view prefix : {std::string_view("certificate expires in "),
                                  std::string_view("certificate expired")})
    if (reason.starts_with(prefix)) return std::string(prefix.substr(0, prefix.find(" in ")));
  // A time-out: what follows says how long and how much came meanwhile
  // ("after 10001 milliseconds with 10 out of 100 bytes received").
  constexpr std::string_view kTimedOut = "timed out";
  if (const auto at = reason.find(kTimedOut); at != std::string_view::npos) {
    appendMasked(out, reason.substr(0, at + kTimedOut.size()));
    return out;
  }
  // An HTTP status is the failure itself.
  constexpr std::string_view kHttp = "HTTP ";
  if (reason.starts_with(kHttp)) {
    std::size_t end = kHttp.size();
    while (end < reason.size() && isDigit(reason[end])) ++end;
    out.append(reason.substr(0, end));
    reason.remove_prefix(end);
  }
  appendMasked(out, reason);
  return out;
}

}  // namespace

std::string failureKind(std::string_view reason, ItemKind kind, bool ofPort) {
  if (kind != ItemKind::TcpPorts || ofPort) return reasonKind(reason);
  // "25, 110 refused; 143 timed out after 200 ms": the ports as they are,
  // each group's reason by its kind.
  std::string out;
  while (!reason.empty()) {
    const auto end = reason.find("; ");
    std::string_view group = reason.substr(0, end);
    reason = end == std::string_view::npos ? std::string_view() : reason.substr(end + 2);
    // The ports end at the first one not followed by a comma.
    std::size_t at = 0;
    for (;;) {
      const auto space = group.find(' ', at);
      if (space == std::string_view::npos) {
        at = group.size();
        break;
      }
      at = space;
      if (space == 0 || group[space - 1] != ',') break;
      ++at;
    }
    if (!out.empty()) out += "; ";
    out.append(group.substr(0, at));
    if (at < group.size()) out += " " + reasonKind(group.substr(at + 1));
  }
  return out;
}

bool sameFailure(std::string_view acknowledged, std::string_view now, ItemKind kind,
                 bool ofPort) {
  return acknowledged == now || failureKind(acknowledged, kind, ofPort) ==
                                    failureKind(now, kind, ofPort);
}

namespace {

AckMark markOf(const Acknowledgement& ack) {
  return AckMark{ack.scope, ack.key.port, ack.by, ack.atMs, ack.untilMs, ack.note};
}

// The item's key without its port, compared field by field without making
// one (this runs after every probe).
bool isOfItem(const Acknowledgement& ack, const WatchItem& item, const std::string& redacted) {
  return ack.scope == AckScope::Item && ack.key.kind == item.kind && ack.key.group == item.group &&
         ack.key.title == item.title && ack.key.target == redacted;
}

}  // namespace

bool applyAcknowledgements(WatchItem& item, const std::vector<Acknowledgement>& acks,
                           std::int64_t nowMs, std::vector<Acknowledgement>& ended) {
  const ItemState state = itemState(item);
  std::optional<AckMark> mark;
  std::vector<bool> portCovered(item.portResults.size(), false);

  if (!acks.empty() && isItemShown(item)) {
    const std::string redacted = redactUrl(item.target);
    const Acknowledgement* itemAck = nullptr;
    const Acknowledgement* firstPortAck = nullptr;
    const Acknowledgement* silenced = nullptr;
    for (const Acknowledgement& ack : acks) {
      if (ack.expired(nowMs)) continue;
      if (ack.scope == AckScope::Everything ||
          (ack.scope == AckScope::Group && ack.key.group == item.group)) {
        if (!silenced) silenced = &ack;
        continue;
      }
      if (!isOfItem(ack, item, redacted) || state == ItemState::Unknown) continue;
      if (ack.key.port.empty()) {
        // Up again, or failing in another way: news again.
        if (state == ItemState::Up || !sameFailure(ack.reason, item.message, item.kind))
          ended.push_back(ack);
        else itemAck = &ack;
        continue;
      }
      for (std::size_t p = 0; p < item.portResults.size(); ++p) {
        const PortResult& r = item.portResults[p];
        if (r.port != ack.key.port) continue;
        if (r.up || !sameFailure(ack.reason, r.reason, item.kind, true)) {
          ended.push_back(ack);
        } else {
          portCovered[p] = true;
          if (!firstPortAck) firstPortAck = &ack;
        }
        break;
      }
    }
    if (state == ItemState::Down) {
      bool allPortsCovered = firstPortAck != nullptr;
      for (std::size_t p = 0; p < item.portResults.size(); ++p)
        if (!item.portResults[p].up && !portCovered[p]) allPortsCovered = false;
      // A TCP item down for a reason of its own (a bad target) has no down
      // port: only an acknowledgement of the item covers it.
      if (allPortsCovered && item.message != portResultsMessage(item.portResults))
        allPortsCovered = false;
      if (itemAck) mark = markOf(*itemAck);
      else if (allPortsCovered) mark = markOf(*firstPortAck);
      else if (silenced) mark = markOf(*silenced);
    }
    if (mark) std::fill(portCovered.begin(), portCovered.end(), true);
  }

  bool changed = item.ack != mark;
  item.ack = std::move(mark);
  for (std::size_t p = 0; p < item.portResults.size(); ++p) {
    PortResult& r = item.portResults[p];
    const bool covered = !r.up && portCovered[p];
    if (r.acknowledged != covered) {
      r.acknowledged = covered;
      changed = true;
    }
  }
  return changed;
}

std::optional<std::int64_t> parseAckDuration(std::string_view text) {
  std::string t = trim(text);
  if (t == "up" || t == "until up") return 0;
  // "for 4 h" as a menu offers it, "4h" as one types it.
  if (t.starts_with("for ")) t = trim(std::string_view(t).substr(4));
  if (t.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (t.back()) {
    case 'm': unit = 60000; break;
    case 'h': unit = 3600000; break;
    case 'd': unit = 86400000; break;
    default: return std::nullopt;
  }
  const std::string number = trim(std::string_view(t).substr(0, t.size() - 1));
  std::int64_t n = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, n);
  // At most ten years: a longer silence is a mistake.
  if (number.empty() || ec != std::errc() || ptr != end || n <= 0 || n > 3650LL * 86400000 / unit)
    return std::nullopt;
  return n * unit;
}
