#include "probe/Probes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <typeinfo>

#include "probe/HttpGet.h"
#include "probe/Resolver.h"
#include "probe/TcpConnect.h"
#include "model/TextFields.h"

namespace {
// A text of at most `limit` bytes, cut at a character boundary.
std::string bounded(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

// Text of a member of a JSON object: a string as it is, any other value as
// JSON text, both cut to a bounded length; a missing member, null or a
// document that is no object gives "".
std::string memberText(const nlohmann::json& doc, const char* name) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (it->is_string()) return bounded(it->get<std::string>(), Probes::kMaxReplyText);
  // The document's depth is bounded, so turning a member into text is too.
  return bounded(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 Probes::kMaxReplyText);
}

// "status" exactly "OK" means up.
char statusChar(const nlohmann::json& doc) {
  if (!doc.is_object()) return 'F';
  const auto it = doc.find("status");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "OK" ? 'T'
                                                                                         : 'F';
}

// Whether the first JSON value of text opens more than `limit` arrays and
// objects inside each other. A cheap scan before parsing, so that a hostile
// reply never reaches code that walks it recursively.
bool nestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;  // the first value has ended
    }
  }
  return false;
}

}  // namespace

std::vector<PortAttempt> portEntries(const WatchItem& item) {
  std::vector<PortAttempt> entries;
  std::size_t k = 0;
  forEachField(item.ports, ',', [&](std::string_view port) {
    if (!port.empty()) {
      PortAttempt a;
      a.entry = k;
      a.port = std::string(port);
      // No port number (1 to 65535; a larger one would wrap around) and no
      // known service name: nothing to connect to.
      a.number = servicePort(a.port);
      if (a.number == 0) a.reason = "not a port number (1 to 65535) or known service";
      entries.push_back(std::move(a));
    }
    ++k;
  });
  return entries;
}

void settlePort(PortAttempt& port, const ConnectOutcome& outcome, const ResolveResult& host,
                int timeoutMs) {
  port.outcome = outcome;
  port.reason = connectReason(outcome, host, timeoutMs);
}

bool probeFailed(ItemKind kind, const ProbeOutcome& outcome) {
  if (outcome.stopped) return false;
  if (kind == ItemKind::TcpPorts) {
    for (const PortAttempt& p : outcome.ports)
      if (p.number != 0 && p.outcome.result != ConnectResult::Established &&
          p.outcome.result != ConnectResult::Stopped)
        return true;
    return false;
  }
  return !outcome.reply.complete || outcome.reply.status < 200 || outcome.reply.status > 299;
}

int Probes::timeoutOf(const WatchItem& item) const {
  if (item.timeoutMs > 0) return item.timeoutMs;
  return item.kind == ItemKind::TcpPorts ? m_connectTimeout.load()
                                         : static_cast<int>(httpLimits().totalMs);
}

void Probes::probeTcp(std::size_t index, const WatchItem& item, std::stop_token stop) {
  if (item.ports.empty()) return;  // a target that could not be taken apart stays down
  const int timeout = timeoutOf(item);
  ProbeOutcome outcome;
  outcome.ports = portEntries(item);
  std::optional<ResolveResult> host;  // one lookup for all the ports of the item
  for (PortAttempt& port : outcome.ports) {
    if (port.number == 0) continue;
    if (stop.stop_requested()) {
      outcome.stopped = true;
      break;
    }
    if (!host) host = Resolver::shared().resolve(item.target, stop);
    settlePort(port, connectPort(*host, port.port, timeout, stop), *host, timeout);
  }
  if (stop.stop_requested()) outcome.stopped = true;
  applyOutcome(index, item, outcome);
}

void Probes::applyOutcome(std::size_t index, const WatchItem& item, const ProbeOutcome& outcome) {
  if (outcome.stopped) return;
  switch (item.kind) {
    case ItemKind::TcpPorts:
      applyTcp(index, item, outcome.ports);
      break;
    case ItemKind::HttpAlive:
      applyHttpAlive(index, item, outcome.reply);
      break;
    case ItemKind::SensorSource:
      applySensorSource(index, item, outcome.reply);
      break;
    case ItemKind::WebPage:
      applyPage(index, item, outcome.reply);
      break;
    case ItemKind::Sensor:
      break;  // written by its source's probe
  }
}

void Probes::applyTcp(std::size_t index, const WatchItem& item,
                      const std::vector<PortAttempt>& ports) {
  if (item.ports.empty()) return;
  std::vector<PortResult> results;
  results.reserve(ports.size());
  ProbeTiming timing;
  for (const PortAttempt& port : ports) {
    // A wait cut short by a stop tells nothing: the probe writes nothing.
    if (port.outcome.result == ConnectResult::Stopped && port.number != 0) return;
  }
  for (const PortAttempt& port : ports) {
    PortResult result;
    result.port = port.port;
    result.number = port.number;
    result.up = port.number != 0 && port.outcome.result == ConnectResult::Established;
    result.reason = port.reason;
    const double ms =
        port.number != 0 && port.outcome.result != ConnectResult::Unresolved ? port.outcome.ms : -1;
    if (m_list->setStatusChar(index, port.entry, result.up ? 'T' : 'F')) m_changed = true;
    results.push_back(std::move(result));
    timing.portMs.push_back(ms);
    if (ms > timing.totalMs) timing.totalMs = ms;
  }
  if (m_list->setMessage(index, portResultsMessage(results))) m_changed = true;
  if (m_list->setPortResults(index, std::move(results))) m_changed = true;
  m_list->setTiming(index, std::move(timing));
  m_newTimes = true;
}

Probes::Failure Probes::readDocument(long httpStatus, const std::string& body) {
  m_document = nullptr;
  if (httpStatus < 200 || httpStatus > 299)
    return {"EHttpError", "HTTP " + std::to_string(httpStatus)};
  const std::string text = decodeText(body);
  if (nestedDeeperThan(text, kMaxJsonDepth))
    return {"EJsonError",
            "reply is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  // The first JSON value counts; whatever follows it is ignored.
  std::istringstream in(text);
  try {
    in >> m_document;
  } catch (const nlohmann::json::exception&) {
    m_document = nullptr;
    return {"EJsonError", "reply is not JSON"};
  }
  if (!m_document.is_object()) {
    m_document = nullptr;
    return {"EJsonError", "reply is not a JSON object"};
  }
  return {};
}

void Probes::raise(const WatchItem& item, const Failure& f) {
  throw ProbeError(f.kind,
                   "The reply from " + redactUrl(item.target) + " was not accepted: " + f.reason + ".");
}

void Probes::applyAliveReply(std::size_t index, const WatchItem& item, long httpStatus,
                             const std::string& body, const std::string& certWarning) {
  const Failure f = readDocument(httpStatus, body);
  if (f.failed()) {
    if (m_list->setStatusAndMessage(index, "F", f.reason)) m_changed = true;
    raise(item, f);
  }
  const char status = statusChar(m_document);
  // A document that says down says why; one that says up is overruled by a
  // certificate about to end.
  if (status == 'T' && !certWarning.empty()) {
    if (m_list->setStatusAndMessage(index, "F", certWarning)) m_changed = true;
    raise(item, {"ECertificateError", certWarning});
  }
  if (m_list->setStatusAndMessage(index, std::string(1, status), memberText(m_document, "message")))
    m_changed = true;
}

std::string Probes::takeCertificate(std::size_t index, std::int64_t notAfterSec) {
  if (m_list->setCertNotAfter(index, notAfterSec)) m_changed = true;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return certificateWarning(notAfterSec, m_certWarnDays, now);
}

void Probes::takeTimes(std::size_t index, const HttpTimes& times) {
  ProbeTiming timing;
  timing.totalMs = times.totalMs;
  timing.connectMs = times.connectMs;
  timing.firstByteMs = times.firstByteMs;
  m_list->setTiming(index, std::move(timing));
  m_newTimes = true;
}

FetchOptions probeFetchOptions(const WatchItem& item) {
  FetchOptions options;
  options.userAgent = Probes::kUserAgent;
  options.totalMs = item.timeoutMs > 0 ? item.timeoutMs : 0;
  // A page may be of any length: its start is enough to look for the text.
  if (item.kind == ItemKind::WebPage) options.cutAtCap = true;
  return options;
}

void Probes::probeHttpAlive(std::size_t index, const WatchItem& item, std::stop_token stop) {
  ProbeOutcome outcome;
  outcome.reply = fetchReply(item.target, probeFetchOptions(item), stop);
  outcome.stopped = stop.stop_requested();
  applyOutcome(index, item, outcome);
}

void Probes::applyHttpAlive(std::size_t index, const WatchItem& item, const HttpReply& reply) {
  takeTimes(index, reply.times);
  const std::string certWarning = takeCertificate(index, reply.certNotAfter);
  if (!reply.complete) {
    if (m_list->setStatusAndMessage(index, "F", "no reply: " + reply.error)) m_changed = true;
    throw ProbeError("EHttpError", reply.error);
  }
  applyAliveReply(index, item, reply.status, reply.body, certWarning);
}

namespace {
// How many sensor rows of the source at `index` follow it.
std::size_t sensorRows(const WatchList& list, std::size_t index, const std::string& url) {
  const std::vector<WatchItem>& items = list.items();
  std::size_t m = 0;
  for (std::size_t p = index + 1; p < items.size(); ++p, ++m)
    if (items[p].kind != ItemKind::Sensor || items[p].target != url) break;
  return m;
}
}  // namespace

void Probes::writeSensorFailure(std::size_t index, const WatchItem& source, const Failure& f) {
  const std::size_t rows = sensorRows(*m_list, index, source.target);
  if (rows == 0) {
    // Nobody else shows that the sensors are unknown: the source stands for them.
    if (m_list->setStatusAndMessage(index, "F", f.reason)) m_changed = true;
  } else {
    // The sensors show as down, with the reason.
    if (m_list->setStatusAndMessage(index, "T", "")) m_changed = true;
    for (std::size_t j = 0; j < rows; ++j)
      if (m_list->setStatusAndMessage(index + 1 + j, "F", f.reason)) m_changed = true;
  }
  raise(source, f);
}

void Probes::applySensorReply(std::size_t index, const WatchItem& source, long httpStatus,
                              const std::string& body, const std::string& certWarning) {
  Failure f = readDocument(httpStatus, body);
  const nlohmann::json* sensors = nullptr;
  if (!f.failed()) {
    const auto it = m_document.find("sensors");
    if (it == m_document.end() || !it->is_array())
      f = {"EJsonError", "reply has no sensor list"};
    else
      sensors = &*it;
  }
  if (f.failed()) writeSensorFailure(index, source, f);

  // The source's rows follow its last good reply: new ones appear, rows no
  // longer reported go.
  std::vector<WatchItem> rows;
  rows.reserve(std::min(sensors->size(), kMaxSensors + 1));
  for (const auto& sensor : *sensors) {
    if (rows.size() == kMaxSensors) {
      WatchItem cut;
      cut.group = source.group;
      cut.kind = ItemKind::Sensor;
      cut.title = "More sensors";
      cut.target = source.target;
      cut.status = "F";
      cut.message = "The list was cut at " + std::to_string(kMaxSensors) + " of " +
                    std::to_string(sensors->size()) + " sensors.";
      rows.push_back(std::move(cut));
      break;
    }
    WatchItem s;
    s.group = source.group;
    s.kind = ItemKind::Sensor;
    s.title = memberText(sensor, "name");
    s.target = source.target;
    s.status = std::string(1, statusChar(sensor));
    s.message = memberText(sensor, "message");
    rows.push_back(std::move(s));
  }
  const std::size_t existing = sensorRows(*m_list, index, source.target);
  // The sensors are what they say; a certificate about to end shows as the
  // source's own down row beside them.
  if (m_list->setStatusAndMessage(index, certWarning.empty() ? "T" : "F", certWarning))
    m_changed = true;
  if (m_list->replaceRange(index + 1, existing, std::move(rows))) m_changed = true;
  if (!certWarning.empty()) raise(source, {"ECertificateError", certWarning});
}

void Probes::probeSensorSource(std::size_t index, const WatchItem& item, std::stop_token stop) {
  ProbeOutcome outcome;
  outcome.reply = fetchReply(item.target, probeFetchOptions(item), stop);
  outcome.stopped = stop.stop_requested();
  applyOutcome(index, item, outcome);
}

void Probes::applySensorSource(std::size_t index, const WatchItem& item, const HttpReply& reply) {
  takeTimes(index, reply.times);
  const std::string certWarning = takeCertificate(index, reply.certNotAfter);
  if (!reply.complete) writeSensorFailure(index, item, {"EHttpError", "no reply: " + reply.error});
  applySensorReply(index, item, reply.status, reply.body, certWarning);
}

void Probes::probePage(std::size_t index, const WatchItem& item, std::stop_token stop) {
  ProbeOutcome outcome;
  outcome.reply = fetchFollowingRedirects(item.target, probeFetchOptions(item), stop);
  outcome.stopped = stop.stop_requested();
  applyOutcome(index, item, outcome);
}

void Probes::applyPage(std::size_t index, const WatchItem& item, const HttpReply& reply) {
  takeTimes(index, reply.times);
  const std::string certWarning = takeCertificate(index, reply.certNotAfter);
  // After redirects the reason says where the request ended.
  const std::string where = reply.redirects > 0 ? " at " + redactUrl(reply.finalUrl) : "";
  auto down = [&](const char* kind, const std::string& reason) {
    if (m_list->setStatusAndMessage(index, "F", reason)) m_changed = true;
    throw ProbeError(kind, "The page " + redactUrl(item.target) + " is down: " + reason + ".");
  };
  if (!reply.complete) down("EHttpError", reply.cause + where);
  if (reply.status < 200 || reply.status > 299)
    down("EHttpError", "HTTP " + std::to_string(reply.status) + where);
  if (!item.contains.empty() && decodeText(reply.body).find(item.contains) == std::string::npos)
    down("ETextError",
         std::string(reply.truncated ? "text not found in the first " +
                                           std::to_string(kHttpMaxBodyBytes / (1024 * 1024)) +
                                           " MiB"
                                     : "text not found") +
             where);
  if (!certWarning.empty()) down("ECertificateError", certWarning);
  if (m_list->setStatusAndMessage(
          index, "T", reply.redirects > 0 ? "redirected to " + redactUrl(reply.finalUrl) : ""))
    m_changed = true;
}
