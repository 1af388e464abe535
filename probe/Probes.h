// The probes of the check thread: TCP ports, HTTP-alive documents, sensor
// lists and web pages. Each writes its results into the watch list.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "model/WatchList.h"

// An error raised inside a probe. The kind's name is what a report shows first.
struct HttpTimes;

class ProbeError : public std::runtime_error {
 public:
  ProbeError(const char* kind, const std::string& message)
      : std::runtime_error(message), m_kind(kind) {}
  const char* kindName() const { return m_kind; }

 private:
  const char* m_kind;
};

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
  // An HTTPS item is down when fewer days than this are left of its
  // server's certificate; 0 or less: never for that.
  void setCertWarnDays(int days) { m_certWarnDays = days; }

  // Whether a probe changed a result since the last clearChanges().
  bool hasChanges() const { return m_changed; }
  void markChanged() { m_changed = true; }
  void clearChanges() { m_changed = false; }
  // Whether a probe wrote new response times since the last clearNewTimes():
  // they are no change of result, but the reports and the history want them.
  bool hasNewTimes() const { return m_newTimes; }
  void clearNewTimes() { m_newTimes = false; }

  // Probes the item at `index` of the list; `item` is its copy. The result
  // (up, down with the reason, or the sensors) is written into the list; a
  // failure is raised afterwards as ProbeError for the diagnostics. A stop
  // request ends a probe quietly and leaves unknown results as they were.
  // afterPort runs after each port entry of a TCP item.
  void probeTcp(std::size_t index, const WatchItem& item, std::stop_token stop,
                const std::function<void()>& afterPort = {});
  void probeHttpAlive(std::size_t index, const WatchItem& item, std::stop_token stop);
  void probeSensorSource(std::size_t index, const WatchItem& item, std::stop_token stop);
  // A web page: up on a 2xx reply after at most kMaxRedirects redirects,
  // whose body (up to kHttpMaxBodyBytes) holds item.contains when given.
  void probePage(std::size_t index, const WatchItem& item, std::stop_token stop);

  // What the two HTTP probes do with a complete reply (its status and raw
  // body), without the network. certWarning, when not empty, makes an item
  // down that would be up (see certificateWarning).
  void applyAliveReply(std::size_t index, const WatchItem& item, long httpStatus,
                       const std::string& body, const std::string& certWarning = {});
  void applySensorReply(std::size_t index, const WatchItem& source, long httpStatus,
                        const std::string& body, const std::string& certWarning = {});

  // Replies nested deeper than this are refused.
  static constexpr int kMaxJsonDepth = 64;
  // Most sensors one source may report; more are cut, with a down row saying so.
  static constexpr std::size_t kMaxSensors = 10000;
  // Longest text taken from a reply for a title or message, in bytes.
  static constexpr std::size_t kMaxReplyText = 1024;

 private:
  // Why a reply is no usable document: empty when it is one (then in m_document).
  struct Failure {
    const char* kind = nullptr;  // for the diagnostics
    std::string reason;          // shown on the board
    bool failed() const { return kind != nullptr; }
  };
  Failure readDocument(long httpStatus, const std::string& body);
  void writeSensorFailure(std::size_t index, const WatchItem& source, const Failure& f);
  // Raises the failure for the diagnostics, naming the URL.
  [[noreturn]] static void raise(const WatchItem& item, const Failure& f);
  // Writes a reply's times into the item at index.
  void takeTimes(std::size_t index, const HttpTimes& times);
  // Writes a reply's certificate end into the item at index, and returns
  // the warning it calls for ("" when none).
  std::string takeCertificate(std::size_t index, std::int64_t notAfterSec);

  WatchList* m_list = nullptr;
  std::atomic<int> m_connectTimeout{kDefaultConnectTimeout};
  int m_certWarnDays = 14;
  bool m_changed = false;
  bool m_newTimes = false;
  // The parsed document of the current HTTP probe, reused from probe to probe.
  nlohmann::json m_document;
};
