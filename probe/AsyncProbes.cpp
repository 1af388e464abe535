#include "probe/AsyncProbes.h"

#include <algorithm>
#include <optional>
#include <vector>

struct AsyncProbes::Probe {
  ItemKind kind = ItemKind::TcpPorts;
  std::string target;
  int timeoutMs = 0;
  Done done;
  PortDone portDone;
  ProbeOutcome outcome;
  ProbeLoop::TimerId answer = 0;  // an outcome known without the network
  // Port items: the host looked up once, the connects open, the next entry.
  AsyncResolver::RequestId lookup = 0;
  std::shared_ptr<const ResolveResult> host;
  std::size_t parallel = 1;
  std::size_t next = 0;
  // The connects open: the entry's position and its attempt.
  std::vector<std::pair<std::size_t, AsyncConnect::AttemptId>> connects;
  // HTTP items: the request in flight, and a page's redirects.
  FetchOptions options;
  std::optional<RedirectChain> chain;
  AsyncHttp::RequestId request = 0;
};

AsyncProbes::AsyncProbes(ProbeLoop& loop)
    : m_loop(loop), m_resolver(loop), m_connect(loop, m_resolver), m_http(loop, m_resolver) {}

AsyncProbes::~AsyncProbes() {
  while (!m_probes.empty()) cancel(m_probes.begin()->first);
}

AsyncProbes::ProbeId AsyncProbes::start(const WatchItem& item, int timeoutMs,
                                        std::size_t parallel, Done done, PortDone portDone) {
  const ProbeId id = m_nextId++;
  auto probe = std::make_unique<Probe>();
  probe->kind = item.kind;
  probe->target = item.target;
  probe->timeoutMs = timeoutMs;
  probe->done = std::move(done);
  probe->portDone = std::move(portDone);
  probe->parallel = std::max<std::size_t>(1, parallel);
  Probe& p = *probe;
  m_probes.emplace(id, std::move(probe));
  if (item.kind == ItemKind::TcpPorts) {
    p.outcome.ports = portEntries(item);
    startTcp(id);
  } else {
    p.options = probeFetchOptions(item);
    p.options.totalMs = timeoutMs;
    if (item.kind == ItemKind::WebPage) p.chain.emplace(item.target, p.options);
    startRequest(id);
  }
  return id;
}

void AsyncProbes::startTcp(ProbeId id) {
  Probe& p = *m_probes.at(id);
  const bool anyPort = std::any_of(p.outcome.ports.begin(), p.outcome.ports.end(),
                                   [](const PortAttempt& a) { return a.number != 0; });
  if (!anyPort) {
    // Nothing to connect to: told on a turn of its own, since this runs within start.
    p.answer = m_loop.defer([this, id] {
      m_probes.at(id)->answer = 0;
      finish(id);
    });
    return;
  }
  // An address written as text needs no lookup (and no turn of the loop).
  if (std::optional<ResolveResult> known = resolveWithoutLookup(p.target); known && known->resolved()) {
    p.host = std::make_shared<const ResolveResult>(std::move(*known));
    launchPorts(id);
    return;
  }
  // One lookup for all the ports of the item.
  p.lookup = m_resolver.resolve(p.target, [this, id](const ResolveResult& host) {
    const auto it = m_probes.find(id);
    if (it == m_probes.end() || it->second->lookup == 0) return;  // cancelled
    it->second->lookup = 0;
    it->second->host = std::make_shared<const ResolveResult>(host);
    launchPorts(id);
  });
}

void AsyncProbes::launchPorts(ProbeId id) {
  Probe& p = *m_probes.at(id);
  std::vector<PortAttempt>& ports = p.outcome.ports;
  while (p.connects.size() < p.parallel && p.next < ports.size()) {
    const std::size_t k = p.next++;
    if (ports[k].number == 0) continue;
    const AsyncConnect::AttemptId attempt = m_connect.start(
        p.host, ports[k].port, p.timeoutMs,
        [this, id, k](const ConnectOutcome& outcome, const ResolveResult& host) {
          const auto it = m_probes.find(id);
          if (it == m_probes.end()) return;
          Probe& q = *it->second;
          const auto open = std::find_if(q.connects.begin(), q.connects.end(),
                                         [k](const auto& c) { return c.first == k; });
          if (open == q.connects.end()) return;  // cancelled
          q.connects.erase(open);
          settlePort(q.outcome.ports[k], outcome, host, q.timeoutMs);
          if (q.portDone) q.portDone(q.outcome.ports[k]);
          // The port's handler may have ended the probe.
          if (m_probes.count(id)) launchPorts(id);
        });
    p.connects.emplace_back(k, attempt);
  }
  if (p.connects.empty() && p.next == ports.size()) finish(id);
}

void AsyncProbes::startRequest(ProbeId id) {
  Probe& p = *m_probes.at(id);
  const std::string& url = p.chain ? p.chain->url() : p.target;
  p.request = m_http.get(url, p.options, [this, id](HttpReply reply) {
    const auto it = m_probes.find(id);
    if (it == m_probes.end() || it->second->request == 0) return;  // cancelled
    Probe& q = *it->second;
    q.request = 0;
    if (q.chain && q.chain->next(reply)) return startRequest(id);
    q.outcome.reply = std::move(reply);
    finish(id);
  });
}

void AsyncProbes::finish(ProbeId id) {
  const auto it = m_probes.find(id);
  if (it == m_probes.end()) return;
  std::unique_ptr<Probe> p = std::move(it->second);
  m_probes.erase(it);
  if (p->done) p->done(std::move(p->outcome));
}

void AsyncProbes::cancel(ProbeId id) {
  const auto it = m_probes.find(id);
  if (it == m_probes.end()) return;
  std::unique_ptr<Probe> p = std::move(it->second);
  m_probes.erase(it);
  // The parts' own stop answers find the probe gone and are dropped.
  m_loop.cancelTimer(p->answer);
  if (p->lookup) m_resolver.cancel(p->lookup);
  for (const auto& [entry, attempt] : p->connects) m_connect.cancel(attempt);
  if (p->request) m_http.cancel(p->request);
}
