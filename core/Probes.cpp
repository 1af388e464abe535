#include "core/Probes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <typeinfo>

#include "core/HttpGet.h"
#include "core/IniDocument.h"
#include "core/TcpConnect.h"
#include "core/TextFields.h"

std::string errorKindName(const std::exception& e) {
  if (const auto* p = dynamic_cast<const ProbeError*>(&e)) return p->kindName();
  if (dynamic_cast<const ConfigError*>(&e)) return "EConfigError";
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string errorReportText(const std::string& kindName, const std::string& message) {
  return kindName + " error raised, with message : " + message;
}

namespace {
// Text of a member of a JSON object: a string as it is, any other value as
// JSON text; a missing member, null or a document that is no object gives "".
std::string memberText(const nlohmann::json& doc, const char* name) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "status" exactly "OK" means up.
char statusChar(const nlohmann::json& doc) {
  if (!doc.is_object()) return 'F';
  const auto it = doc.find("status");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "OK" ? 'T'
                                                                                         : 'F';
}
}  // namespace

void Probes::probeTcp(std::size_t index, const WatchItem& item, std::stop_token stop,
                      const std::function<void()>& afterPort) {
  std::size_t k = 0;
  bool stopped = false;
  forEachField(item.ports, ',', [&](std::string_view port) {
    if (stopped) return;
    if (!port.empty()) {
      const auto r = tcpConnect(item.target, std::string(port), m_connectTimeout, stop);
      // A wait cut short by a stop tells nothing: the character keeps its value.
      if (r != ConnectResult::Stopped &&
          m_list->setStatusChar(index, k, r == ConnectResult::Established ? 'T' : 'F'))
        m_changed = true;
    }
    ++k;
    if (stop.stop_requested()) {
      stopped = true;
      return;
    }
    if (afterPort) afterPort();
  });
}

void Probes::parseDocument(const std::string& url, std::string_view body) {
  // Nothing carries over from an earlier reply.
  m_document = nullptr;
  std::string text;
  for (const auto& line : splitLines(decodeText(body))) {
    text += line;
    text += '\n';
  }
  // The first JSON value counts; whatever follows it is ignored.
  std::istringstream in(text);
  try {
    in >> m_document;
  } catch (const nlohmann::json::exception& e) {
    m_document = nullptr;
    throw ProbeError("EJsonError", "The reply from " + url + " is no JSON: " + e.what());
  }
}

std::size_t Probes::sensorsAfter(std::size_t index, const WatchItem& item) const {
  return m_list->withLock([&](const std::vector<WatchItem>& items) {
    std::size_t m = 0;
    for (std::size_t p = index + 1; p < items.size(); ++p, ++m)
      if (items[p].kind != ItemKind::Sensor || items[p].target != item.target) break;
    return m;
  });
}

void Probes::probeHttpAlive(std::size_t index, const WatchItem& item, std::stop_token stop) {
  const HttpReply reply = fetchReply(item.target, kUserAgent, stop);
  if (!reply.complete) {
    if (stop.stop_requested()) return;
    // An endpoint that does not answer is down; its last message stays.
    if (m_list->setStatus(index, "F")) m_changed = true;
    throw ProbeError("EHttpError", reply.error);
  }
  applyAliveReply(index, item, reply.status, reply.body);
}

void Probes::applyAliveReply(std::size_t index, const WatchItem& item, long /*status*/,
                             std::string_view body) {
  parseDocument(item.target, body);
  if (m_list->setStatusAndMessage(index, std::string(1, statusChar(m_document)),
                                  memberText(m_document, "message")))
    m_changed = true;
}

void Probes::probeSensorSource(std::size_t index, const WatchItem& item, std::stop_token stop) {
  const HttpReply reply = fetchReply(item.target, kUserAgent, stop);
  if (!reply.complete) {
    if (stop.stop_requested()) return;
    // Nobody reports on the sensors: they show as down, with their last messages.
    const std::size_t existing = sensorsAfter(index, item);
    for (std::size_t j = 0; j < existing; ++j)
      if (m_list->setStatus(index + 1 + j, "F")) m_changed = true;
    throw ProbeError("EHttpError", reply.error);
  }
  applySensorReply(index, item, reply.status, reply.body);
}

void Probes::applySensorReply(std::size_t index, const WatchItem& item, long /*status*/,
                              std::string_view body) {
  parseDocument(item.target, body);

  // The source's sensors: the sensor items right after it that carry its URL.
  // None: make them; otherwise update them in place, and put sensors beyond
  // their number after them, so that no other item is ever overwritten.
  const std::size_t existing = sensorsAfter(index, item);

  const nlohmann::json& doc = m_document;
  if (!doc.is_object()) return;
  const auto sensors = doc.find("sensors");
  if (sensors == doc.end() || !sensors->is_array()) return;

  std::size_t j = 0;
  for (const auto& sensor : *sensors) {
    WatchItem s;
    s.group = item.group;
    s.kind = ItemKind::Sensor;
    s.title = memberText(sensor, "name");
    s.target = item.target;
    s.status = std::string(1, statusChar(sensor));
    s.message = memberText(sensor, "message");
    if (j < existing) {
      if (m_list->setItem(index + 1 + j, std::move(s))) m_changed = true;
    } else {
      m_list->insert(index + 1 + j, std::move(s));
      m_changed = true;
    }
    ++j;
  }
}
