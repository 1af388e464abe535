// Host-name lookups on a ProbeLoop: the same results as Resolver::resolve,
// delivered to a callback instead of a waiting thread. c-ares does the
// lookups because it hands its sockets and time-outs to the loop, whereas
// glibc's getaddrinfo_a runs a thread per request and reports by signal or
// by a thread of its own, which does not fit one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "probe/ProbeLoop.h"
#include "probe/Resolver.h"

class AsyncResolver {
 public:
  using Callback = std::function<void(const ResolveResult&)>;
  using RequestId = std::uint64_t;

  // Lookups wait up to `limit` from when they were first asked for. Raises
  // std::runtime_error when the resolver's configuration cannot be read.
  explicit AsyncResolver(ProbeLoop& loop,
                         std::chrono::milliseconds limit = Resolver::kDefaultLimit);
  // Ends every lookup without calling back. Destroy it before its loop.
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Looks host up and calls done once on the loop's thread, never before
  // resolve returns. An empty name or an address written as text is
  // answered on the next turn without a lookup; a name joins the lookup in
  // flight for it or starts one (the hosts file first, then the DNS). The
  // answer is Resolved or Failed as the lookup ends, or TimedOut when the
  // limit since the lookup was asked for passes first.
  RequestId resolve(const std::string& host, Callback done);
  // Calls the asker's callback with Stopped now, unless it has been called;
  // other askers of the same name keep waiting.
  void cancel(RequestId id);

  // The limit for lookups asked for from now on (tests shorten it).
  void setLimit(std::chrono::milliseconds limit) { m_limit = limit; }
  // Names being looked up, including those whose askers all left.
  std::size_t lookupsInFlight() const { return m_lookups.size(); }

 private:
  struct Lookup;
  struct Channel;
  void finishLookup(const std::shared_ptr<Lookup>& lookup, const ResolveResult& result);
  void deliver(RequestId id, const ResolveResult& result);
  void onLookupEnded(const std::shared_ptr<Lookup>& lookup, int status, struct ares_addrinfo* info);
  void scheduleTimeouts();

  ProbeLoop& m_loop;
  std::chrono::milliseconds m_limit;
  std::unique_ptr<Channel> m_channel;
  RequestId m_nextId = 1;
  struct Asker {
    Callback done;
    std::string host;
    std::shared_ptr<Lookup> lookup;  // null: answered without a lookup
    ProbeLoop::TimerId answer = 0;   // the turn that answers it then
  };
  std::unordered_map<RequestId, Asker> m_askers;
  std::map<std::string, std::shared_ptr<Lookup>> m_lookups;
  ProbeLoop::TimerId m_timeoutTimer = 0;  // c-ares's own next time-out
  bool m_closing = false;
};
