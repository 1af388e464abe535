// The three probes of the check thread: TCP ports, HTTP-alive documents and
// sensor lists. Each writes its results into the watch list.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/WatchList.h"

// An error raised inside a probe. The kind's name is what a report shows first.
class ProbeError : public std::runtime_error {
 public:
  ProbeError(const char* kind, const std::string& message)
      : std::runtime_error(message), m_kind(kind) {}
  const char* kindName() const { return m_kind; }

 private:
  const char* m_kind;
};

// The name shown for an error: the probe error's kind, or the exception's type.
std::string errorKindName(const std::exception& e);
// "<kind> error raised, with message : <message>"
std::string errorReportText(const std::string& kindName, const std::string& message);

class Probes {
 public:
  static constexpr int kDefaultConnectTimeout = 200;
  static constexpr const char* kUserAgent = "Vexilor.bot";

  Probes() = default;
  explicit Probes(WatchList& list) : m_list(&list) {}
  // The list the probes write their results into.
  void setList(WatchList& list) { m_list = &list; }

  // Connect time-out of a port; zero or less means the default.
  void setConnectTimeout(int ms) { m_connectTimeout = ms > 0 ? ms : kDefaultConnectTimeout; }
  // Any thread.
  int connectTimeout() const { return m_connectTimeout.load(); }

  // Whether a probe changed a result since the last clearChanges().
  bool hasChanges() const { return m_changed; }
  void markChanged() { m_changed = true; }
  void clearChanges() { m_changed = false; }

  // Probes the item at `index` of the list; `item` is its copy. Errors raise
  // ProbeError (or whatever a lower layer raised); a stop request ends a
  // probe quietly and leaves the unknown results as they were.
  // afterPort runs after each port entry of a TCP item.
  void probeTcp(std::size_t index, const WatchItem& item, std::stop_token stop,
                const std::function<void()>& afterPort = {});
  void probeHttpAlive(std::size_t index, const WatchItem& item, std::stop_token stop);
  void probeSensorSource(std::size_t index, const WatchItem& item, std::stop_token stop);

  // What the two HTTP probes do with a complete reply (any HTTP status): read
  // the body as a document and write it into the item at `index` (an HTTP
  // item), or into the sensors after it (a sensor source). A body that is no
  // JSON raises ProbeError and changes nothing.
  void applyAliveReply(std::size_t index, const WatchItem& item, long status,
                       std::string_view body);
  void applySensorReply(std::size_t index, const WatchItem& item, long status,
                        std::string_view body);

 private:
  // Parses a reply body into m_document; raises for one that is no JSON.
  void parseDocument(const std::string& url, std::string_view body);
  // How many sensor items of the source at `index` follow it.
  std::size_t sensorsAfter(std::size_t index, const WatchItem& item) const;

  WatchList* m_list = nullptr;
  std::atomic<int> m_connectTimeout{kDefaultConnectTimeout};
  bool m_changed = false;
  // The parsed document of the current HTTP probe.
  nlohmann::json m_document;
};
