// Host-name lookups for the port probe and HTTP requests: a small bounded pool
// of lookup threads, one lookup in flight per name, waits that end at a time
// limit or at once on a stop request.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "probe/HttpGet.h"

// One address of a host, without a port.
struct HostAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // "192.0.2.1", "2001:db8::1"
  std::string text() const;
  // The socket address with the given port.
  sockaddr_storage withPort(int port) const;
};

struct ResolveResult {
  enum class Status { Resolved, Failed, TimedOut, Stopped };
  Status status = Status::Failed;
  std::vector<HostAddress> addresses;  // when Resolved: at least one
  std::string error;                   // why not, as a phrase, otherwise
  bool noSuchHost = false;             // Failed because the name is not known

  bool resolved() const { return status == Status::Resolved; }
  // The addresses as text, in order.
  std::vector<std::string> addressTexts() const;
  // Adds an IPv4 or IPv6 address not listed yet; others are passed over.
  void addAddress(const sockaddr* address, socklen_t length);
};

// The result known without a lookup: a failure for an empty name, the
// address of an address written as text ("192.0.2.1", "::1", "127.1");
// nothing for a name.
std::optional<ResolveResult> resolveWithoutLookup(const std::string& host);

// A lookup of host that ended without addresses: Stopped, TimedOut after
// limitMs, or Failed for the resolver's reason `why`.
ResolveResult resolveFailure(const std::string& host, ResolveResult::Status status,
                             long long limitMs, const std::string& why = {},
                             bool noSuchHost = false);

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultThreads = 4;
  static constexpr std::chrono::milliseconds kDefaultLimit{kHttpConnectTimeoutMs};

  // Lookup threads are started on demand, at most maxThreads of them. A
  // lookup's waiters give up `limit` after it was asked for.
  explicit Resolver(std::size_t maxThreads = kDefaultThreads,
                    std::chrono::milliseconds limit = kDefaultLimit);
  // Waits for the lookups still running.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The process's resolver. It is never destroyed: a lookup stuck in the C
  // library cannot be cut short, and the process must not wait for it at exit.
  static Resolver& shared();

  // The addresses of host. An address given as text is taken apart at once;
  // a name joins the lookup in flight for it or asks for a new one, and the
  // wait ends when it completes, when the limit since it was asked for has
  // passed (TimedOut), or at once on a stop request (Stopped). A lookup that
  // outlives its waiters finishes in the pool and its result is dropped; one
  // that has not started when its last waiter leaves is never started.
  ResolveResult resolve(const std::string& host, std::stop_token stop = {});

  // The limit for lookups asked for from now on (tests shorten it).
  void setLimit(std::chrono::milliseconds limit) { m_limitMs = limit.count(); }

  // Lookup threads started so far.
  std::size_t threadCount() const;
  // Lookups asked for and not yet finished or dropped (queued or running).
  std::size_t lookupsInFlight() const;

 private:
  struct Lookup;
  void work();

  const std::size_t m_maxThreads;
  std::atomic<std::chrono::milliseconds::rep> m_limitMs;
  mutable std::mutex m_lock;
  std::condition_variable m_work;      // workers wait for a queued lookup
  std::condition_variable_any m_done;  // askers wait for their lookup
  std::map<std::string, std::shared_ptr<Lookup>> m_inFlight;
  std::deque<std::shared_ptr<Lookup>> m_queue;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
};
