/*
 * Turns host text into socket addresses. Text that is already an address is parsed on the caller's
 * thread. A name goes to a small pool of worker threads that run getaddrinfo. A caller of
 * Resolver::resolve finds or creates the single Lookup for its name in m_inFlight, queues it, may
 * start a worker, and then waits on m_done until the lookup is finished, its deadline passes or
 * its stop token fires. Workers take lookups from the front of m_queue, run the blocking call with
 * the mutex released, store the result and wake every waiter. The map, the queue, each Lookup's
 * fields, m_idle and m_stopping are all guarded by m_lock.
 */
#include "probe/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

std::string HostAddress::text() const {
  // The buffer starts empty, so an address of any other family gives an empty string;
  // INET6_ADDRSTRLEN is large enough for both families' text.
  char buf[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  else if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
              sizeof buf);
  return buf;
}

sockaddr_storage HostAddress::withPort(int port) const {
  sockaddr_storage sa = storage;
  // The port is cut to 16 bits and put in network byte order, so 70000 would become 4464; a family
  // other than IPv4 or IPv6 is returned without a port.
  const auto p = htons(static_cast<uint16_t>(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&sa)->sin_port = p;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = p;
  return sa;
}

std::vector<std::string> ResolveResult::addressTexts() const {
  std::vector<std::string> out;
  for (const HostAddress& a : addresses) out.push_back(a.text());
  return out;
}

void ResolveResult::addAddress(const sockaddr* address, socklen_t length) {
  // Other families are dropped without notice, and a length larger than sockaddr_storage is
  // refused before the memcpy could write past it.
  if ((address->sa_family != AF_INET && address->sa_family != AF_INET6) ||
      length > sizeof(sockaddr_storage))
    return;
  HostAddress h;
  std::memcpy(&h.storage, address, length);
  h.length = length;
  // A repeat is found by comparing the stored bytes over the whole length, so the first copy keeps
  // its place and the list stays in the resolver's order.
  const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const auto& o) {
    return o.length == h.length && std::memcmp(&o.storage, &h.storage, h.length) == 0;
  });
  if (!seen) addresses.push_back(h);
}

namespace {
// getaddrinfo for stream sockets; numericOnly refuses anything but an address.
int lookUp(const std::string& host, bool numericOnly, ResolveResult& out) {
  // Zeroed hints with AF_UNSPEC ask for both IPv4 and IPv6; the stream and TCP settings keep
  // getaddrinfo from listing an address again for each socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // On failure getaddrinfo allocates no list, so there is nothing to free.
  if (rc != 0) return rc;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) out.addAddress(a->ai_addr, a->ai_addrlen);
  freeaddrinfo(list);
  // A success that listed only non-IP families is reported as EAI_NODATA, so a Resolved result
  // always carries at least one address.
  return out.addresses.empty() ? EAI_NODATA : 0;
}

ResolveResult lookUpName(const std::string& host) {
  ResolveResult r;
  const int rc = lookUp(host, false, r);
  if (rc == 0) {
    r.status = ResolveResult::Status::Resolved;
    return r;
  }
  // Runs on a worker thread; an unknown name or one without addresses sets noSuchHost, and the
  // limit argument is unused for Failed.
  return resolveFailure(host, ResolveResult::Status::Failed, 0, gai_strerror(rc),
                        rc == EAI_NONAME || rc == EAI_NODATA);
}
}  // namespace

std::optional<ResolveResult> resolveWithoutLookup(const std::string& host) {
  ResolveResult r;
  // The default status Failed stands, with this phrase as the error.
  if (host.empty()) {
    r.error = "the host name is empty";
    return r;
  }
  // An address needs no lookup and no wait. The plain forms are read here
  // (the probes of an address come by many times a second); the rest
  // ("127.1", "fe80::1%eth0") through getaddrinfo.
  if (host.size() < INET6_ADDRSTRLEN && host.find('%') == std::string::npos) {
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      r.addAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
      r.status = ResolveResult::Status::Resolved;
      return r;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      r.addAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
      r.status = ResolveResult::Status::Resolved;
      return r;
    }
  }
  // With AI_NUMERICHOST, getaddrinfo reads only address forms and never asks the network; a real
  // name fails here, and nullopt tells the caller to queue a lookup.
  if (lookUp(host, true, r) == 0) {
    r.status = ResolveResult::Status::Resolved;
    return r;
  }
  return std::nullopt;
}

ResolveResult resolveFailure(const std::string& host, ResolveResult::Status status,
                             long long limitMs, const std::string& why, bool noSuchHost) {
  // Any status other than Stopped or TimedOut, Resolved included, becomes Failed. Only Failed
  // carries noSuchHost and the resolver's reason, e.g. host db with reason R gives "the host name
  // db could not be resolved (R)".
  ResolveResult r;
  r.status = status;
  switch (status) {
    case ResolveResult::Status::Stopped:
      r.error = "the lookup of " + host + " was stopped";
      break;
    case ResolveResult::Status::TimedOut:
      r.error = "the lookup of " + host + " took longer than " + std::to_string(limitMs) + " ms";
      break;
    default:
      r.status = ResolveResult::Status::Failed;
      r.noSuchHost = noSuchHost;
      r.error = "the host name " + host + " could not be resolved (" + why + ")";
  }
  return r;
}

// Shared through shared_ptr by the map, the queue, its waiters and the worker running it; every
// field that changes is read and written under m_lock. The deadline is fixed when the first caller
// asks, so callers who join later share it.
struct Resolver::Lookup {
  explicit Lookup(std::string name, Clock::time_point end) : host(std::move(name)), deadline(end) {}
  const std::string host;
  const Clock::time_point deadline;
  bool started = false;
  bool finished = false;
  int waiters = 0;
  ResolveResult result;
};

Resolver::Resolver(std::size_t maxThreads, std::chrono::milliseconds limit)
    : m_maxThreads(std::max<std::size_t>(1, maxThreads)), m_limitMs(limit.count()) {}

Resolver::~Resolver() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Workers see m_stopping when they next wake and return without taking queued lookups; one
    // inside lookUpName finishes that call first, which is why the joins below can block.
    m_stopping = true;
  }
  m_work.notify_all();
  for (auto& t : m_threads) t.join();
}

Resolver& Resolver::shared() {
  // A function-local static is initialized once even if several threads ask at the same time.
  static Resolver* const resolver = new Resolver();
  return *resolver;
}

std::size_t Resolver::threadCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_threads.size();
}

std::size_t Resolver::lookupsInFlight() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_inFlight.size();
}

ResolveResult Resolver::resolve(const std::string& host, std::stop_token stop) {
  if (auto known = resolveWithoutLookup(host)) return *known;

  std::unique_lock<std::mutex> g(m_lock);
  // operator[] inserts an empty pointer for a new name, which is what the test below detects.
  auto& slot = m_inFlight[host];
  if (!slot) {
    slot = std::make_shared<Lookup>(host, Clock::now() + std::chrono::milliseconds(m_limitMs));
    m_queue.push_back(slot);
    // A thread is started only when queued lookups outnumber idle workers, e.g. 2 idle with 3
    // queued starts one, and only below m_maxThreads.
    if (m_idle < m_queue.size() && m_threads.size() < m_maxThreads)
      m_threads.emplace_back([this] { work(); });
    m_work.notify_one();
  }
  // The caller keeps its own reference, so the Lookup outlives its removal from the map by the
  // worker or by another caller who gives up.
  const std::shared_ptr<Lookup> job = slot;
  ++job->waiters;
  // Returns when finished is set, the stop token fires or the deadline passes, whichever comes
  // first; the predicate is checked under the lock each time.
  m_done.wait_until(g, stop, job->deadline, [&] { return job->finished; });
  --job->waiters;
  // A lookup that finished just as the deadline passed still yields its result.
  if (job->finished) return job->result;

  // Given up. A lookup nobody waits for any more is dropped unless running.
  if (job->waiters == 0 && !job->started) {
    // A lookup that has started stays in the map, so new callers for that name join it rather than
    // starting a second one.
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), job), m_queue.end());
    m_inFlight.erase(host);
  }
  // The stop token tells a stop apart from a time-out.
  return resolveFailure(host, stop.stop_requested() ? ResolveResult::Status::Stopped
                                                    : ResolveResult::Status::TimedOut,
                        m_limitMs.load());
}

void Resolver::work() {
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    // m_idle counts only workers that are waiting, which is the number resolve compares with the
    // queue length.
    ++m_idle;
    m_work.wait(g, [&] { return m_stopping || !m_queue.empty(); });
    --m_idle;
    // Stopping is checked before the queue, so lookups still queued at shutdown are never run.
    if (m_stopping) return;
    const std::shared_ptr<Lookup> job = m_queue.front();
    m_queue.pop_front();
    // Set under the lock, so a caller who gives up sees that the lookup is running and leaves its
    // map entry alone.
    job->started = true;
    g.unlock();
    ResolveResult result = lookUpName(job->host);
    g.lock();
    job->result = std::move(result);
    job->finished = true;
    const auto it = m_inFlight.find(job->host);
    // The entry is removed only while it still holds this lookup, so another lookup registered
    // under the same name is left in place.
    if (it != m_inFlight.end() && it->second == job) m_inFlight.erase(it);
    // Waiters of different lookups share m_done, so all are woken and each one checks its own
    // lookup's finished flag.
    m_done.notify_all();
  }
}
