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
#include "probe/HttpGet.h"
#include "probe/TcpConnect.h"

// One port entry of a TCP item as its probe found it.
struct PortAttempt {
  std::size_t entry = 0;  // its place among the item's entries (empty ones count)
  std::string port;       // as written
  int number = 0;         // 0: no port number (1 to 65535) and no known service
  ConnectOutcome outcome;
  std::string reason;     // why it is down; "" when up
};

// What one probe found, before it is written into the list: the port
// entries of a TCP item in order, or the reply of an HTTP item.
struct ProbeOutcome {
  std::vector<PortAttempt> ports;
  HttpReply reply;
  bool stopped = false;  // cut short by a stop: tells nothing
};

// Whether a probe found no connection (a port that is not open) or no 2xx
// reply: what retries= tries again. What a reachable endpoint says itself
// (a status of down, sensors, a missing text) is taken at once.
bool probeFailed(ItemKind kind, const ProbeOutcome& outcome);

// The port entries of a TCP item, each with its number (0: none), without
// the network; empty entries are left out but counted in `entry`.
std::vector<PortAttempt> portEntries(const WatchItem& item);
// Fills in the outcome and reason of a port entry.
void settlePort(PortAttempt& port, const ConnectOutcome& outcome, const ResolveResult& host,
                int timeoutMs);

// The terms of an HTTP item's request: the probes' user agent, the item's
// own time-out, and for a page the body cut at its cap.
FetchOptions probeFetchOptions(const WatchItem& item);

// An error raised inside a probe. The kind's name is what a report shows first.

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

  // The item's own time-out, else the default of its kind: the connect
  // time-out of a port, the whole-request limit of an HTTP item.
  int timeoutOf(const WatchItem& item) const;

  // Probes the item at `index` of the list, waiting on this thread; `item`
  // is its copy. The result (up, down with the reason, or the sensors) is
  // written into the list; a failure is raised afterwards as ProbeError for
  // the diagnostics. A stop request ends a probe quietly and leaves unknown
  // results as they were.
  void probeTcp(std::size_t index, const WatchItem& item, std::stop_token stop);
  void probeHttpAlive(std::size_t index, const WatchItem& item, std::stop_token stop);
  void probeSensorSource(std::size_t index, const WatchItem& item, std::stop_token stop);
  // A web page: up on a 2xx reply after at most kMaxRedirects redirects,
  // whose body (up to kHttpMaxBodyBytes) holds item.contains when given.
  void probePage(std::size_t index, const WatchItem& item, std::stop_token stop);

  // Writes what a probe of the item at `index` (its copy: `item`) found, as
  // the probes above do: nothing for a stopped one, else the results, and a
  // failure raised afterwards as ProbeError.
  void applyOutcome(std::size_t index, const WatchItem& item, const ProbeOutcome& outcome);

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
  void applyTcp(std::size_t index, const WatchItem& item, const std::vector<PortAttempt>& ports);
  void applyHttpAlive(std::size_t index, const WatchItem& item, const HttpReply& reply);
  void applySensorSource(std::size_t index, const WatchItem& item, const HttpReply& reply);
  void applyPage(std::size_t index, const WatchItem& item, const HttpReply& reply);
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
