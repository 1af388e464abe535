// Whole item probes as steps on one ProbeLoop: a port item's host is looked
// up once and its ports connected side by side, an HTTP item's request (a
// page's with its redirects) goes through the loop's libcurl multi handle.
// What a probe finds comes back as a ProbeOutcome for Probes::applyOutcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "model/WatchItem.h"
#include "probe/AsyncConnect.h"
#include "probe/AsyncHttp.h"
#include "probe/AsyncResolver.h"
#include "probe/ProbeLoop.h"
#include "probe/Probes.h"

class AsyncProbes {
 public:
  using Done = std::function<void(ProbeOutcome)>;
  // A port of a port item's probe has its outcome (before the probe's done).
  using PortDone = std::function<void(const PortAttempt&)>;
  using ProbeId = std::uint64_t;

  // Raises when the resolver or the HTTP client cannot be made.
  explicit AsyncProbes(ProbeLoop& loop);
  // Ends every probe without calling back; closes every socket.
  ~AsyncProbes();
  AsyncProbes(const AsyncProbes&) = delete;
  AsyncProbes& operator=(const AsyncProbes&) = delete;

  // Starts the probe of item with timeoutMs (a port's connect wait, or an
  // HTTP item's whole request); at most `parallel` of a port item's connects
  // are open at once. done is called once on the loop's thread, never
  // before start returns; portDone, when given, after each port of a port item.
  ProbeId start(const WatchItem& item, int timeoutMs, std::size_t parallel, Done done,
                PortDone portDone = {});
  // Ends the probe now, closing its sockets, without calling back.
  void cancel(ProbeId id);

  std::size_t inFlight() const { return m_probes.size(); }
  // Open connects and requests of all probes.
  std::size_t openConnections() const { return m_connect.inFlight() + m_http.inFlight(); }
  AsyncResolver& resolver() { return m_resolver; }

 private:
  struct Probe;
  void startTcp(ProbeId id);
  void launchPorts(ProbeId id);
  void startRequest(ProbeId id);
  void finish(ProbeId id);

  ProbeLoop& m_loop;
  AsyncResolver m_resolver;
  AsyncConnect m_connect;
  AsyncHttp m_http;
  ProbeId m_nextId = 1;
  std::unordered_map<ProbeId, std::unique_ptr<Probe>> m_probes;
};
