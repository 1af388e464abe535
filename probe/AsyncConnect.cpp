#include "probe/AsyncConnect.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

struct AsyncConnect::Attempt {
  Callback done;
  std::shared_ptr<const ResolveResult> host;
  int port = 0;
  int timeoutMs = 0;
  AsyncResolver::RequestId lookup = 0;  // while the host is looked up
  ProbeLoop::Clock::time_point started;
  ProbeLoop::TimerId deadline = 0;
  ProbeLoop::TimerId answer = 0;  // an outcome known before any wait
  int fd = -1;
  // Within start: an outcome known at once is told on the next turn.
  bool starting = false;
  double endedMs = -1;  // when such an outcome was known, from `started`
  // The last failed address's outcome, given when no address is left.
  ConnectResult result = ConnectResult::Failed;
  int error = 0;
};

AsyncConnect::AsyncConnect(ProbeLoop& loop, AsyncResolver& resolver)
    : m_loop(loop), m_resolver(resolver) {}

AsyncConnect::~AsyncConnect() {
  m_closing = true;
  while (!m_attempts.empty()) cancel(m_attempts.begin()->first);
}

AsyncConnect::AttemptId AsyncConnect::start(const std::string& host, const std::string& port,
                                            int timeoutMs, Callback done) {
  const AttemptId id = m_nextId++;
  Attempt& a = m_attempts[id];
  a.done = std::move(done);
  a.port = servicePort(port);
  a.timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
  a.lookup = m_resolver.resolve(host, [this, id](const ResolveResult& resolved) {
    const auto it = m_attempts.find(id);
    if (it == m_attempts.end()) return;
    it->second.lookup = 0;
    it->second.host = std::make_shared<const ResolveResult>(resolved);
    connectFrom(id, 0);
  });
  return id;
}

AsyncConnect::AttemptId AsyncConnect::start(std::shared_ptr<const ResolveResult> host,
                                            const std::string& port, int timeoutMs, Callback done) {
  const AttemptId id = m_nextId++;
  Attempt& a = m_attempts[id];
  a.done = std::move(done);
  a.host = std::move(host);
  a.port = servicePort(port);
  a.timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
  // The connect is made now, which saves a turn of the loop; an outcome that
  // it gives at once (loopback often does) still comes after start returns.
  a.starting = true;
  connectFrom(id, 0);
  if (const auto it = m_attempts.find(id); it != m_attempts.end()) it->second.starting = false;
  return id;
}

// Tries the addresses from `next` on until a connect waits or none is left.
void AsyncConnect::connectFrom(AttemptId id, std::size_t next) {
  Attempt& a = m_attempts.at(id);
  const ResolveResult& host = *a.host;
  if (next == 0) {
    if (host.status == ResolveResult::Status::Stopped) return finish(id, ConnectResult::Stopped, 0);
    if (!host.resolved() || a.port == 0) return finish(id, ConnectResult::Unresolved, 0);
    a.started = ProbeLoop::Clock::now();
  }
  for (std::size_t i = next; i < host.addresses.size(); ++i) {
    const HostAddress& address = host.addresses[i];
    const sockaddr_storage sa = address.withPort(a.port);
    a.fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (a.fd < 0) {
      a.error = errno;
      continue;
    }
    if (::connect(a.fd, reinterpret_cast<const sockaddr*>(&sa), address.length) == 0)
      return finish(id, ConnectResult::Established, 0);
    int error = errno;
    if (error == EINPROGRESS) {
      // A near peer (this machine, the local network) has often answered
      // already: one look now spares watching the socket.
      pollfd ready{a.fd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) == 1) {
        socklen_t len = sizeof error;
        if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error == 0) return finish(id, ConnectResult::Established, 0);
      } else if (m_loop.watch(a.fd, ProbeLoop::kWrite, [this, id, i](unsigned) {
                   onReady(id);
                   const auto it = m_attempts.find(id);
                   if (it != m_attempts.end() && it->second.fd < 0) connectFrom(id, i + 1);
                 })) {
        // The time-out counts from the first connect, over all the addresses;
        // set when the first wait begins (an answer at once needs none).
        if (a.deadline == 0)
          a.deadline = m_loop.addTimer(a.started + std::chrono::milliseconds(a.timeoutMs), [this, id] {
            m_attempts.at(id).deadline = 0;
            finish(id, ConnectResult::TimedOut, 0);
          });
        return;
      } else {
        error = errno;
      }
    }
    a.error = error;
    a.result = a.error == ECONNREFUSED ? ConnectResult::Refused : ConnectResult::Failed;
    ::close(a.fd);
    a.fd = -1;
  }
  finish(id, a.result, a.error);
}

// The connect has an outcome: a refused socket is writable too, so the
// socket's error decides. A failed address leaves fd closed for the next.
void AsyncConnect::onReady(AttemptId id) {
  Attempt& a = m_attempts.at(id);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return finish(id, ConnectResult::Established, 0);
  a.error = err;
  a.result = err == ECONNREFUSED ? ConnectResult::Refused : ConnectResult::Failed;
  m_loop.forgetBeforeClose(a.fd);
  ::close(a.fd);
  a.fd = -1;
}

void AsyncConnect::finish(AttemptId id, ConnectResult result, int error) {
  const auto it = m_attempts.find(id);
  if (it == m_attempts.end()) return;
  if (it->second.starting) {
    Attempt& w = it->second;
    if (w.fd >= 0) {
      m_loop.forgetBeforeClose(w.fd);
      ::close(w.fd);
      w.fd = -1;
    }
    m_loop.cancelTimer(w.deadline);
    w.deadline = 0;
    w.result = result;
    w.error = error;
    if (w.started != ProbeLoop::Clock::time_point{})
      w.endedMs =
          std::chrono::duration<double, std::milli>(ProbeLoop::Clock::now() - w.started).count();
    w.answer = m_loop.defer([this, id] {
      Attempt& told = m_attempts.at(id);
      told.answer = 0;
      finish(id, told.result, told.error);
    });
    return;
  }
  Attempt a = std::move(it->second);
  m_attempts.erase(it);
  if (a.fd >= 0) {
    m_loop.forgetBeforeClose(a.fd);
    ::close(a.fd);
  }
  m_loop.cancelTimer(a.deadline);
  m_loop.cancelTimer(a.answer);
  ConnectOutcome out;
  out.result = result;
  out.error = error;
  if (a.endedMs >= 0)
    out.ms = a.endedMs;
  else if (a.started != ProbeLoop::Clock::time_point{})
    out.ms = std::chrono::duration<double, std::milli>(ProbeLoop::Clock::now() - a.started).count();
  static const ResolveResult kNoHost;
  if (!m_closing && a.done) a.done(out, a.host ? *a.host : kNoHost);
}

void AsyncConnect::cancel(AttemptId id) {
  const auto it = m_attempts.find(id);
  if (it == m_attempts.end()) return;
  if (it->second.lookup != 0) {
    // The lookup's Stopped reaches connectFrom, which ends the attempt so.
    m_resolver.cancel(it->second.lookup);
    return;
  }
  finish(id, ConnectResult::Stopped, 0);
}
