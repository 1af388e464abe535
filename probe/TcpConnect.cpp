/*
 * Probes one TCP port by trying each resolved address in turn with a non-blocking connect. The
 * wait is made in short poll slices so that both the shared deadline and a stop request are
 * noticed. The first connection that is established is closed at once and reported with the time
 * it took. connectPort fills a ConnectOutcome, the tcpConnect overloads reduce it to its
 * ConnectResult, and connectReason turns an outcome into the short phrase shown for a port that is
 * down.
 */
#include "probe/TcpConnect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
// The wait is sliced so that a stop request is seen within this many ms.
constexpr int kSliceMs = 20;

// Closes the attempt's descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { reset(); }
  // Closing and marking -1 lets the same holder take the next address's socket and keeps the
  // destructor from closing twice.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};
}  // namespace

int servicePort(const std::string& port) {
  if (port.empty()) return 0;
  // Digits only: more than five is out of range and would also risk overflow in std::stoi, and 0
  // or 65536 also give 0.
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() > 5) return 0;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535 ? n : 0;
  }
  // The reentrant lookup writes into the caller's buffer; a nonzero return or a null result means
  // the name is not in the services list for tcp.
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return 0;
  // s_port is kept in network byte order in the int field.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

ConnectResult tcpConnect(const std::string& host, const std::string& port, int timeoutMs,
                         std::stop_token stop) {
  return tcpConnect(Resolver::shared().resolve(host, stop), port, timeoutMs, stop);
}

ConnectResult tcpConnect(const ResolveResult& host, const std::string& port, int timeoutMs,
                         std::stop_token stop) {
  return connectPort(host, port, timeoutMs, stop).result;
}

ConnectOutcome connectPort(const ResolveResult& host, const std::string& port, int timeoutMs,
                           std::stop_token stop) {
  ConnectOutcome out;
  // A stop is reported before the port is checked, so a stopped lookup never shows as Unresolved.
  if (host.status == ResolveResult::Status::Stopped) {
    out.result = ConnectResult::Stopped;
    return out;
  }
  const int portNumber = servicePort(port);
  if (!host.resolved() || portNumber == 0) {
    out.result = ConnectResult::Unresolved;
    return out;
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // A negative time-out counts as 0, which still allows one poll that does not wait.
  const auto deadline = start + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // The elapsed time runs from before the first socket call, so failed addresses count toward it.
  const auto finish = [&](ConnectResult result, int error) {
    out.result = result;
    out.error = error;
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return out;
  };
  ConnectResult result = ConnectResult::Failed;
  int error = 0;
  Descriptor d;
  // The deadline is shared across addresses: a later address gets only the time the earlier ones
  // left.
  for (const HostAddress& a : host.addresses) {
    const sockaddr_storage sa = a.withPort(portNumber);
    d.fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (d.fd < 0) {
      error = errno;
      continue;
    }
    int rc = ::connect(d.fd, reinterpret_cast<const sockaddr*>(&sa), a.length);
    // An immediate connect, possible on loopback, counts as established without any wait.
    if (rc == 0) {
      d.reset();
      return finish(ConnectResult::Established, 0);
    }
    // An error other than in-progress moves on to the next address; result and error keep the last
    // failure.
    if (errno != EINPROGRESS) {
      error = errno;
      result = (errno == ECONNREFUSED) ? ConnectResult::Refused : ConnectResult::Failed;
      d.reset();
      continue;
    }
    // Wait for the outcome; a refused socket also polls writable, so SO_ERROR decides.
    for (;;) {
      // Rounded up: the time-out is waited in full, not up to a millisecond less.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Waits at most one slice, e.g. 45 ms left gives waits of 20, 20 and 5, then a final look
      // with 0.
      const int wait = left <= 0 ? 0 : static_cast<int>(left < kSliceMs ? left : kSliceMs);
      pollfd p{d.fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait);
      // An interrupted poll is retried with the time left worked out again.
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          d.reset();
          return finish(ConnectResult::Established, 0);
        }
        error = err;
        result = (err == ECONNREFUSED) ? ConnectResult::Refused : ConnectResult::Failed;
        break;
      }
      if (n < 0) {
        error = errno;
        break;
      }
      // Checked only after a poll that saw nothing, so a stop is noticed within one slice.
      if (stop.stop_requested()) {
        result = ConnectResult::Stopped;
        break;
      }
      // left was already 0 or less for the poll just made, so even a zero time-out makes one look
      // before it gives up.
      if (left <= 0) {
        result = ConnectResult::TimedOut;
        break;
      }
    }
    d.reset();
    // A time-out or stop ends the whole attempt, since the deadline is shared; no errno goes with
    // either.
    if (result == ConnectResult::TimedOut || result == ConnectResult::Stopped)
      return finish(result, 0);
  }
  // Every address failed: the last address's result and errno are reported.
  return finish(result, error);
}

std::string connectReason(const ConnectOutcome& outcome, const ResolveResult& host,
                          int timeoutMs) {
  switch (outcome.result) {
    case ConnectResult::Established:
    case ConnectResult::Stopped:
      return {};
    case ConnectResult::Refused:
      return "refused";
    case ConnectResult::TimedOut:
      return "timed out after " + std::to_string(timeoutMs < 0 ? 0 : timeoutMs) + " ms";
    case ConnectResult::Unresolved:
      // Resolved but Unresolved means the port text was the cause.
      if (host.resolved()) return "not a port number (1 to 65535) or known service";
      return host.noSuchHost ? "no such host" : host.error;
    case ConnectResult::Failed:
      break;
  }
  switch (outcome.error) {
    case ENETUNREACH:
      return "network unreachable";
    case EHOSTUNREACH:
      return "host unreachable";
    case 0:
      return "failed";
    default: {
      char buffer[256];
      // The GNU strerror_r gives its text back, in the buffer or not.
      std::string text = ::strerror_r(outcome.error, buffer, sizeof buffer);
      // Only the first letter is lowered, and only when the second is lower case, so a text that
      // begins with a capitalised abbreviation keeps its capital.
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] >= 'a'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return text;
    }
  }
}
