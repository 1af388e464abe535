#include "checker/CheckReport.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "probe/HttpGet.h"
#include "model/TextFields.h"

int countItems(const std::vector<WatchItem>& items, ItemState state) {
  return countItems(items).of(state);
}

const char* ackScopeName(AckScope scope) {
  switch (scope) {
    case AckScope::Group: return "group";
    case AckScope::Everything: return "everything";
    case AckScope::Item: break;
  }
  return "item";
}

std::string localTimeText(std::int64_t unixMs) {
  const std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {
// Unix ms as Unix seconds, to the millisecond.
nlohmann::ordered_json unixSeconds(std::int64_t ms) { return static_cast<double>(ms) / 1000; }
}  // namespace

std::string reportJson(const Settings& settings, long long passes,
                       const std::vector<WatchItem>& items,
                       std::optional<double> lastPassAgeSeconds) {
  nlohmann::ordered_json j;
  j["schema"] = kReportSchema;
  j["config"] = settings.configFile;
  j["passes"] = passes;
  j["lastPassAgeSeconds"] = lastPassAgeSeconds ? nlohmann::ordered_json(*lastPassAgeSeconds)
                                               : nlohmann::ordered_json(nullptr);
  j["options"] = {{"align", settings.align},
                  {"width", settings.width},
                  {"autoHide", settings.autoHide},
                  {"timeout", settings.timeout},
                  {"checkInterval", settings.checkInterval},
                  {"retries", settings.retries},
                  {"maxInFlight", settings.maxInFlight}};
  // The time-out in force of an item: its own, else its kind's default (a
  // port's connect wait, which is 200 ms when Timeout is 0 or less; an HTTP
  // request's whole limit).
  const int portTimeout = settings.timeout > 0 ? settings.timeout : 200;
  const long httpTimeout = httpLimits().totalMs;
  const auto timeoutOf = [&](const WatchItem& item) -> long {
    if (item.timeoutMs > 0) return item.timeoutMs;
    return item.kind == ItemKind::TcpPorts ? portTimeout : httpTimeout;
  };
  // A time in milliseconds to a tenth, or null when there is none.
  const auto msValue = [](double ms) {
    return ms < 0 ? nlohmann::ordered_json(nullptr)
                  : nlohmann::ordered_json(static_cast<double>(static_cast<long long>(ms * 10 + 0.5)) / 10);
  };
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    auto portResults = nlohmann::ordered_json::array();
    for (std::size_t p = 0; p < item.portResults.size(); ++p) {
      const PortResult& r = item.portResults[p];
      portResults.push_back(
          {{"port", r.number > 0 ? nlohmann::ordered_json(r.number) : nlohmann::ordered_json(r.port)},
           {"up", r.up},
           {"reason", r.reason},
           {"ms", msValue(p < item.timing.portMs.size() ? item.timing.portMs[p] : -1)},
           {"acknowledged", r.acknowledged}});
    }
    list.push_back({{"group", item.group},
                    {"kind", itemKindName(item.kind)},
                    {"title", item.title},
                    {"target", redactUrl(item.target)},
                    {"ports", item.kind == ItemKind::TcpPorts ? item.ports : std::string()},
                    {"status", item.status},
                    {"message", item.message},
                    {"up", itemState(item) == ItemState::Unknown
                               ? nlohmann::ordered_json(nullptr)
                               : nlohmann::ordered_json(itemState(item) == ItemState::Up)},
                    {"ms", msValue(item.timing.totalMs)}});
    // Probed kinds (all but a source's sensors): the settings in force.
    if (item.kind != ItemKind::Sensor) {
      list.back()["timeout"] = timeoutOf(item);
      list.back()["retries"] = item.retries;
      list.back()["every"] = item.everyMs >= 0 ? item.everyMs : settings.checkInterval;
    }
    if (item.kind == ItemKind::TcpPorts) list.back()["portResults"] = std::move(portResults);
    // HTTPS items: the day their server's certificate ends (UTC).
    if (item.certNotAfter > 0) list.back()["certExpires"] = isoDateUtc(item.certNotAfter);
    if (isItemAcknowledged(item)) {
      const AckMark& ack = *item.ack;
      list.back()["ack"] = {{"by", ack.by},
                            {"at", unixSeconds(ack.atMs)},
                            {"until", ack.untilMs > 0 ? unixSeconds(ack.untilMs)
                                                      : nlohmann::ordered_json(nullptr)},
                            {"note", ack.note},
                            {"scope", ackScopeName(ack.scope)}};
    }
  }
  j["items"] = std::move(list);
  // Texts from the network may hold invalid UTF-8; replace rather than fail.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {
// A text as one line of the plain report: monitoring systems cut the report
// at line breaks and take what follows a "|" as performance data, so control
// characters (C0, DEL and, in UTF-8, C1) become spaces and "|" becomes "/".
std::string plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == '|') {
      out += '/';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

std::string plainReportText(std::string_view text) { return plain(text); }

namespace {
// " - acknowledged by bob until up - note", or "silenced" for a group's or
// everything's silence: what the line of an acknowledged item adds.
std::string ackText(const AckMark& ack) {
  std::string out = std::string(ack.scope == AckScope::Item ? " - acknowledged by " : " - silenced by ") +
                    plain(ack.by) + " until " +
                    (ack.untilMs > 0 ? localTimeText(ack.untilMs) : std::string("up"));
  if (!ack.note.empty()) out += " - " + plain(ack.note);
  return out;
}
}  // namespace

std::string reportText(const std::vector<WatchItem>& items) {
  int counted = 0;
  std::string downTitles, unknownTitles;
  auto titleOf = [](const WatchItem& item) {
    return plain(item.kind == ItemKind::SensorSource ? redactUrl(item.target) : item.title);
  };
  for (const auto& item : items) {
    if (!isItemShown(item)) continue;
    ++counted;
    const ItemState state = itemState(item);
    if (state == ItemState::Up || isItemAcknowledged(item)) continue;
    std::string& titles = state == ItemState::Down ? downTitles : unknownTitles;
    titles += (titles.empty() ? "" : ", ") + titleOf(item);
  }
  const ItemCounts counts = countItems(items);
  // Acknowledged items are counted apart in the summary only when there are any.
  const std::string acknowledged =
      counts.acknowledged > 0 ? std::to_string(counts.acknowledged) + " acknowledged" : "";
  auto itemCount = [](int n) { return std::to_string(n) + (n == 1 ? " item" : " items"); };
  const std::string of = " of " + itemCount(counted) + " ";
  const std::string aside = acknowledged.empty() ? "" : " (" + acknowledged + ")";
  const std::string perfData = " | up=" + std::to_string(counts.up) +
                               " down=" + std::to_string(counts.down) +
                               " unknown=" + std::to_string(counts.unknown) +
                               " acknowledged=" + std::to_string(counts.acknowledged) + "\n";
  std::string out =
      counts.down > 0 ? "VEXILOR CRITICAL - " + std::to_string(counts.down) + of + "down" + aside +
                            ": " + downTitles + perfData
      : counts.unknown > 0
          ? "VEXILOR UNKNOWN - " + std::to_string(counts.unknown) + of + "not checked" + aside +
                ": " + unknownTitles + perfData
          : "VEXILOR OK - " + itemCount(counts.up) + " up" +
                (acknowledged.empty() ? "" : ", " + acknowledged) + perfData;
  for (const auto& item : items) {
    const bool acked = isItemAcknowledged(item);
    // Every line starts with its state, a source's too, so that a grep for
    // "^DOWN" finds them all.
    const ItemState state = itemState(item);
    out += std::string(acked                    ? "ACK  "
                       : state == ItemState::Down ? "DOWN "
                       : state == ItemState::Up   ? "UP   "
                                                  : "?    ");
    if (item.kind == ItemKind::SensorSource) {
      out += "[" + plain(item.group) + "] import " + plain(redactUrl(item.target));
      if (isItemShown(item))
        out += " - " + plain(item.message) + (acked ? ackText(*item.ack) : "");
      out += "\n";
      continue;
    }
    out += "[" + plain(item.group) + "] " + plain(item.title);
    // A row without a target (a failed include) is titled with its URL.
    if (!item.target.empty() || item.kind == ItemKind::TcpPorts)
      out += " - " + plain(redactUrl(item.target));
    if (item.kind == ItemKind::TcpPorts)
      out += " ports " + plain(item.ports) + " status " + plain(item.status);
    if (!item.message.empty()) out += " - " + plain(item.message);
    if (acked) out += ackText(*item.ack);
    out += "\n";
  }
  return out;
}

namespace {
// A label value as the text format wants it: valid UTF-8 (other bytes become
// U+FFFD) with backslash, double quote and line feed escaped.
std::string labelValue(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '"')
        out += "\\\"";
      else if (c == '\n')
        out += "\\n";
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence: its length from the lead byte, then checked
    // for continuation bytes, overlong forms, surrogates and the upper limit.
    const std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4 ? 4
                                                     : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0) && !(c == 0xF0 && c1 < 0x90) &&
           !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Splits a TCP item's port list as written ("25,110,imap").
std::vector<std::string> portEntries(const std::string& ports) {
  std::vector<std::string> out;
  if (ports.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = ports.find(',', start);
    out.push_back(ports.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}
}  // namespace

std::string reportPrometheus(const std::vector<WatchItem>& items, long long passes,
                             long long reportTime) {
  // One sample per label set: a port listed twice (or two items alike in
  // every label) would make the scrape fail, so such samples are merged and
  // are up only when all of them are, acknowledged only when every one of
  // them that is down is.
  struct Sample {
    std::string labels;
    int up = 1;
    bool alarming = false;  // one of them down and not acknowledged
    bool acknowledged() const { return up == 0 && !alarming; }
  };
  std::vector<Sample> samples;
  std::unordered_map<std::string, std::size_t> sampleIndex;
  auto add = [&](const std::string& labels, bool up, bool acknowledged) {
    const auto [at, isNew] = sampleIndex.try_emplace(labels, samples.size());
    if (isNew) samples.push_back({labels});
    Sample& sample = samples[at->second];
    if (!up) sample.up = 0;
    if (!up && !acknowledged) sample.alarming = true;
  };
  // Certificate ends of HTTPS items and sources by the same labels; merged
  // samples keep the earliest.
  std::vector<std::pair<std::string, std::int64_t>> certEnds;
  std::unordered_map<std::string, std::size_t> certIndex;
  // Probe durations by the same labels; merged samples keep the longest.
  std::vector<std::pair<std::string, double>> durations;
  std::unordered_map<std::string, std::size_t> durationIndex;
  auto addDuration = [&](const std::string& labels, double ms) {
    if (ms < 0) return;
    const auto [at, isNew] = durationIndex.try_emplace(labels, durations.size());
    if (isNew)
      durations.emplace_back(labels, ms);
    else
      durations[at->second].second = std::max(durations[at->second].second, ms);
  };
  for (const auto& item : items) {
    const std::string labels = "group=\"" + labelValue(item.group) + "\",title=\"" +
                               labelValue(item.title) + "\",kind=\"" + itemKindName(item.kind) +
                               "\",target=\"" + labelValue(redactUrl(item.target)) + "\"";
    // A source's certificate counts whether or not it is drawn.
    if (item.certNotAfter > 0) {
      const auto [at, isNew] = certIndex.try_emplace(labels, certEnds.size());
      if (isNew)
        certEnds.emplace_back(labels, item.certNotAfter);
      else
        certEnds[at->second].second = std::min(certEnds[at->second].second, item.certNotAfter);
    }
    if (!isItemShown(item)) continue;
    if (item.kind == ItemKind::TcpPorts) {
      // One character per port entry; a missing one counts as down, as in itemState.
      // portResults holds one result per entry that is not empty, in order.
      const auto ports = portEntries(item.ports);
      std::size_t result = 0;
      for (std::size_t p = 0; p < ports.size(); ++p) {
        if (ports[p].empty()) continue;  // an empty entry is no port
        const PortResult* r = result < item.portResults.size() ? &item.portResults[result] : nullptr;
        ++result;
        const char c = p < item.status.size() ? item.status[p] : 'F';
        if (c == '?') continue;
        const bool acknowledged = r ? r->acknowledged : isItemAcknowledged(item);
        add(labels + ",port=\"" + labelValue(ports[p]) + "\"", c == 'T', acknowledged);
      }
      for (std::size_t p = 0; p < item.portResults.size() && p < item.timing.portMs.size(); ++p)
        addDuration(labels + ",port=\"" + labelValue(item.portResults[p].port) + "\"",
                    item.timing.portMs[p]);
      continue;
    }
    const ItemState state = itemState(item);
    if (state != ItemState::Unknown) {
      add(labels, state == ItemState::Up, isItemAcknowledged(item));
      addDuration(labels, item.timing.totalMs);
    }
  }

  std::string out =
      "# HELP vexilor_up Whether a watched port or item answered at the last pass (1 up, 0 "
      "down).\n# TYPE vexilor_up gauge\n";
  for (const Sample& sample : samples)
    out += "vexilor_up{" + sample.labels + "} " + std::to_string(sample.up) + "\n";
  out +=
      "# HELP vexilor_acknowledged Whether a watched port or item is down but acknowledged or "
      "silenced (1), so that it does not alert.\n# TYPE vexilor_acknowledged gauge\n";
  for (const Sample& sample : samples)
    out += "vexilor_acknowledged{" + sample.labels + "} " +
           std::to_string(sample.acknowledged() ? 1 : 0) + "\n";
  if (!durations.empty()) {
    out +=
        "# HELP vexilor_probe_duration_seconds How long the last probe of a port or item took.\n"
        "# TYPE vexilor_probe_duration_seconds gauge\n";
    char value[32];
    for (const auto& [labels, ms] : durations) {
      std::snprintf(value, sizeof value, "%.6f", ms / 1000.0);
      out += "vexilor_probe_duration_seconds{" + labels + "} " + value + "\n";
    }
  }
  if (!certEnds.empty()) {
    out +=
        "# HELP vexilor_cert_expiry_timestamp_seconds When the certificate of an HTTPS item's "
        "server ends, Unix time.\n# TYPE vexilor_cert_expiry_timestamp_seconds gauge\n";
    for (const auto& [labels, notAfter] : certEnds)
      out += "vexilor_cert_expiry_timestamp_seconds{" + labels + "} " + std::to_string(notAfter) +
             "\n";
  }
  out +=
      "# HELP vexilor_items Watched items by state, as the board counts them.\n"
      "# TYPE vexilor_items gauge\n";
  out += "vexilor_items{state=\"up\"} " + std::to_string(countItems(items, ItemState::Up)) + "\n";
  out +=
      "vexilor_items{state=\"down\"} " + std::to_string(countItems(items, ItemState::Down)) + "\n";
  out += "vexilor_items{state=\"unknown\"} " +
         std::to_string(countItems(items, ItemState::Unknown)) + "\n";
  out += "vexilor_items{state=\"acknowledged\"} " + std::to_string(countItems(items).acknowledged) +
         "\n";
  out +=
      "# HELP vexilor_last_pass_timestamp_seconds Unix time of the report made after the last "
      "pass.\n# TYPE vexilor_last_pass_timestamp_seconds gauge\n";
  if (passes > 0) out += "vexilor_last_pass_timestamp_seconds " + std::to_string(reportTime) + "\n";
  return out;
}

std::string acknowledgementsText(const std::string& file, const std::vector<Acknowledgement>& acks) {
  if (acks.empty()) return "Nothing is acknowledged or silenced in " + plain(file) + ".\n";
  std::string out;
  for (const Acknowledgement& ack : acks) {
    out += plain(acknowledgementName(ack)) + " - " + ackScopeName(ack.scope) + " - by " +
           plain(ack.by) + " at " + localTimeText(ack.atMs) + " until " +
           (ack.untilMs > 0 ? localTimeText(ack.untilMs) : std::string("up"));
    if (!ack.reason.empty()) out += " - " + plain(ack.reason);
    if (!ack.note.empty()) out += " - note: " + plain(ack.note);
    out += "\n";
  }
  return out;
}

std::string acknowledgementsJson(const std::string& file, const std::vector<Acknowledgement>& acks) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["file"] = file;
  auto list = nlohmann::ordered_json::array();
  for (const Acknowledgement& ack : acks)
    list.push_back({{"name", acknowledgementName(ack)},
                    {"scope", ackScopeName(ack.scope)},
                    {"reason", ack.reason},
                    {"by", ack.by},
                    {"at", unixSeconds(ack.atMs)},
                    {"until", ack.untilMs > 0 ? unixSeconds(ack.untilMs)
                                              : nlohmann::ordered_json(nullptr)},
                    {"note", ack.note}});
  j["acks"] = std::move(list);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
