/*
 * Looks up host names on the ProbeLoop through one c-ares channel, whose sockets and time-outs the
 * loop watches. Each name has at most one Lookup in m_lookups, shared by all of its askers; an
 * asker is answered by the lookup's end, by the lookup's deadline, by a deferred turn for names
 * needing no lookup, or by cancel. deliver is the one path that removes an asker and calls its
 * callback, so each callback runs at most once. A timed-out Lookup stays in the map, kept alive by
 * c-ares's LookupRef, until c-ares ends its query.
 */
#include "probe/AsyncResolver.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>

#include <mutex>
#include <stdexcept>
#include <vector>

struct AsyncResolver::Channel {
  ares_channel channel = nullptr;
};

struct AsyncResolver::Lookup {
  std::string host;
  // Taken from m_limit when the lookup starts, so a later setLimit leaves this lookup's deadline
  // and its TimedOut answers unchanged.
  long long limitMs = 0;
  std::vector<RequestId> askers;
  // Zero once the deadline has fired or the lookup has finished.
  ProbeLoop::TimerId deadline = 0;
  bool timedOut = false;  // its askers were told; it stays until c-ares ends it
};

namespace {
// What c-ares's callback is given: the resolver and the lookup it ends.
struct LookupRef {
  AsyncResolver* resolver;
  // Held as void because Lookup is private to the resolver; the c-ares callback casts it back.
  std::shared_ptr<void> lookup;
};

// c-ares's status as the C library's getaddrinfo would say it, and whether
// it means that the name does not exist.
std::pair<std::string, bool> failureText(int status) {
  // Only ENOTFOUND and ENODATA report that the name does not exist; server trouble reads as a
  // temporary failure.
  switch (status) {
    case ARES_ENOTFOUND:
      return {gai_strerror(EAI_NONAME), true};
    case ARES_ENODATA:
      return {gai_strerror(EAI_NODATA), true};
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return {gai_strerror(EAI_AGAIN), false};
    default:
      return {ares_strerror(status), false};
  }
}
}  // namespace

AsyncResolver::AsyncResolver(ProbeLoop& loop, std::chrono::milliseconds limit)
    : m_loop(loop), m_limit(limit), m_channel(std::make_unique<Channel>()) {
  static std::once_flag libraryReady;
  // c-ares's global setup runs once per process, however many resolvers are made.
  std::call_once(libraryReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options options{};
  // c-ares tells which of its sockets wait for what; the loop watches them.
  options.sock_state_cb = [](void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<AsyncResolver*>(data);
    // Neither direction wanted means c-ares is done with the socket.
    if (!readable && !writable) {
      self->m_loop.unwatch(fd);
      return;
    }
    const unsigned interest =
        (readable ? ProbeLoop::kRead : 0) | (writable ? ProbeLoop::kWrite : 0);
    self->m_loop.watch(fd, interest, [self, fd](unsigned events) {
      // An error event is passed as readable so that c-ares reads the socket and sees the error; a
      // direction that is not ready is passed as ARES_SOCKET_BAD.
      ares_process_fd(self->m_channel->channel,
                      events & (ProbeLoop::kRead | ProbeLoop::kError) ? fd : ARES_SOCKET_BAD,
                      events & ProbeLoop::kWrite ? fd : ARES_SOCKET_BAD);
      // Processing can change c-ares's next time-out, so the timer is set again.
      self->scheduleTimeouts();
    });
  };
  options.sock_state_cb_data = this;
  const int rc = ares_init_options(&m_channel->channel, &options, ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS)
    throw std::runtime_error(std::string("the name resolver could not be set up: ") +
                             ares_strerror(rc));
}

AsyncResolver::~AsyncResolver() {
  // Set first, so any deliver reached during teardown calls no callback.
  m_closing = true;
  m_loop.cancelTimer(m_timeoutTimer);
  for (const auto& [host, lookup] : m_lookups) m_loop.cancelTimer(lookup->deadline);
  // These timers' callbacks capture this, and the loop outlives the resolver.
  for (const auto& [id, asker] : m_askers) m_loop.cancelTimer(asker.answer);
  // Ends the lookups (their callbacks see ARES_EDESTRUCTION) and closes the sockets.
  ares_destroy(m_channel->channel);
}

AsyncResolver::RequestId AsyncResolver::resolve(const std::string& host, Callback done) {
  const RequestId id = m_nextId++;
  Asker& asker = m_askers[id];
  asker.done = std::move(done);
  asker.host = host;
  if (auto known = resolveWithoutLookup(host)) {
    asker.answer = m_loop.defer([this, id, result = *known] { deliver(id, result); });
    return id;
  }

  std::shared_ptr<Lookup>& slot = m_lookups[host];
  // A timed-out lookup still waiting on c-ares is neither joined nor restarted: a new asker gets
  // TimedOut with the lookup's limit, on a turn of its own.
  if (slot && slot->timedOut) {
    // Its time is up: a later asker is told so, as its first askers were.
    asker.answer = m_loop.defer([this, id, host, limit = slot->limitMs] {
      deliver(id, resolveFailure(host, ResolveResult::Status::TimedOut, limit));
    });
    return id;
  }
  const bool fresh = !slot;
  if (fresh) {
    slot = std::make_shared<Lookup>();
    slot->host = host;
    slot->limitMs = m_limit.count();
  }
  const std::shared_ptr<Lookup> lookup = slot;
  lookup->askers.push_back(id);
  asker.lookup = lookup;
  // A joining asker needs no new timer or query.
  if (!fresh) return id;

  lookup->deadline = m_loop.addTimer(m_limit, [this, lookup] {
    lookup->deadline = 0;
    lookup->timedOut = true;
    // Copied out first because deliver erases each asker from lookup->askers while the list is
    // walked.
    const std::vector<RequestId> askers = std::move(lookup->askers);
    lookup->askers.clear();
    for (const RequestId a : askers)
      deliver(a, resolveFailure(lookup->host, ResolveResult::Status::TimedOut, lookup->limitMs));
  });
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Owned from here by c-ares's callback, which frees it on every status.
  auto* ref = new LookupRef{this, lookup};
  ares_getaddrinfo(
      m_channel->channel, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* info) {
        std::unique_ptr<LookupRef> ref(static_cast<LookupRef*>(arg));
        // The resolver is being destroyed or the query was cancelled, so the resolver is not
        // touched.
        if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
          ares_freeaddrinfo(info);
          return;
        }
        ref->resolver->onLookupEnded(std::static_pointer_cast<Lookup>(ref->lookup), status, info);
      },
      ref);
  // The query just sent has a time-out of its own for the loop to serve.
  scheduleTimeouts();
  return id;
}

void AsyncResolver::onLookupEnded(const std::shared_ptr<Lookup>& lookup, int status,
                                  ares_addrinfo* info) {
  ResolveResult result;
  if (status == ARES_SUCCESS && info) {
    for (const ares_addrinfo_node* n = info->nodes; n; n = n->ai_next)
      result.addAddress(n->ai_addr, n->ai_addrlen);
    // A success that yields no address is treated as ENODATA, so it reads as no such host.
    if (result.addresses.empty()) status = ARES_ENODATA;
  }
  ares_freeaddrinfo(info);
  if (status == ARES_SUCCESS) {
    result.status = ResolveResult::Status::Resolved;
  } else {
    const auto [why, noSuchHost] = failureText(status);
    result = resolveFailure(lookup->host, ResolveResult::Status::Failed, 0, why, noSuchHost);
  }
  // c-ares may end a lookup within ares_getaddrinfo (the hosts file): the
  // askers are told on the next turn, never inside resolve.
  m_loop.defer([this, lookup, result] { finishLookup(lookup, result); });
}

void AsyncResolver::finishLookup(const std::shared_ptr<Lookup>& lookup,
                                 const ResolveResult& result) {
  m_loop.cancelTimer(lookup->deadline);
  const auto it = m_lookups.find(lookup->host);
  // Erased only while the map still holds this very lookup for the name.
  if (it != m_lookups.end() && it->second == lookup) m_lookups.erase(it);
  const std::vector<RequestId> askers = std::move(lookup->askers);
  lookup->askers.clear();
  for (const RequestId a : askers) deliver(a, result);
}

void AsyncResolver::deliver(RequestId id, const ResolveResult& result) {
  const auto it = m_askers.find(id);
  if (it == m_askers.end()) return;
  // Moved out and erased before the callback, so a callback that calls resolve or cancel finds the
  // map already updated.
  Asker asker = std::move(it->second);
  m_askers.erase(it);
  m_loop.cancelTimer(asker.answer);
  // The asker leaves its lookup, which keeps running for any other askers.
  if (asker.lookup) std::erase(asker.lookup->askers, id);
  if (!m_closing && asker.done) asker.done(result);
}

void AsyncResolver::cancel(RequestId id) {
  const auto it = m_askers.find(id);
  if (it == m_askers.end()) return;
  deliver(id, resolveFailure(it->second.host, ResolveResult::Status::Stopped, 0));
}

void AsyncResolver::scheduleTimeouts() {
  m_loop.cancelTimer(m_timeoutTimer);
  m_timeoutTimer = 0;
  timeval tv{};
  // ares_timeout gives null when no query is pending; then no timer is kept.
  if (!ares_timeout(m_channel->channel, nullptr, &tv)) return;  // nothing asked of the DNS
  const auto after = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  m_timeoutTimer = m_loop.addTimer(ProbeLoop::Clock::now() + after, [this] {
    m_timeoutTimer = 0;
    // Two bad sockets make c-ares handle only its expired time-outs.
    ares_process_fd(m_channel->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    scheduleTimeouts();
  });
}
