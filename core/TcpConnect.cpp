#include "core/TcpConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {
// The wait is sliced so that a stop request is seen within this many ms.
constexpr int kSliceMs = 20;

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const {
    if (p) freeaddrinfo(p);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

addrinfo lookupHints(int extraFlags) {
  addrinfo h{};
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  h.ai_protocol = IPPROTO_TCP;
  h.ai_flags = extraFlags;
  return h;
}

// A host-name lookup on a helper thread. The helper owns the job jointly with
// the waiter, so a waiter that gives up at a stop request can leave at once;
// the helper then frees the result itself when the lookup ends.
struct Lookup {
  std::mutex lock;
  std::condition_variable_any done;
  bool finished = false;
  bool abandoned = false;
  int rc = EAI_FAIL;
  addrinfo* result = nullptr;
};

enum class ResolveResult { Ok, Failed, Stopped };

// An IPv4 or IPv6 address with a port number, taken apart without the
// resolver; false for anything else.
bool literalAddress(const std::string& host, const std::string& port, sockaddr_storage& sa,
                    socklen_t& len) {
  if (port.empty() || port.size() > 5) return false;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  sa = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(n));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(n));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

ResolveResult resolve(const std::string& host, const std::string& port, std::stop_token stop,
                 AddrList& out) {
  // Addresses need no lookup: resolved here, without a helper.
  addrinfo hints = lookupHints(AI_NUMERICHOST);
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc == 0) {
    out.reset(raw);
    return ResolveResult::Ok;
  }
  if (rc != EAI_NONAME) return ResolveResult::Failed;  // e.g. an unknown service name

  auto job = std::make_shared<Lookup>();
  std::thread([job, host, port] {
    addrinfo h = lookupHints(0);
    addrinfo* res = nullptr;
    const int r = getaddrinfo(host.c_str(), port.c_str(), &h, &res);
    std::lock_guard<std::mutex> g(job->lock);
    if (job->abandoned) {
      if (r == 0) freeaddrinfo(res);
      return;
    }
    job->rc = r;
    job->result = r == 0 ? res : nullptr;
    job->finished = true;
    job->done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> g(job->lock);
  job->done.wait(g, stop, [&] { return job->finished; });
  if (!job->finished) {
    job->abandoned = true;
    return ResolveResult::Stopped;
  }
  if (job->rc != 0 || job->result == nullptr) return ResolveResult::Failed;
  out.reset(job->result);
  job->result = nullptr;
  return ResolveResult::Ok;
}
}  // namespace

namespace {
// Closes the attempt's descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};
}  // namespace

ConnectResult tcpConnect(const std::string& host, const std::string& port, int timeoutMs,
                         std::stop_token stop) {
  Descriptor d;
  // The common case, an address and a port number, skips the resolver.
  sockaddr_storage literal;
  socklen_t literalLen = 0;
  addrinfo single{};
  AddrList list;
  addrinfo* first = nullptr;
  if (literalAddress(host, port, literal, literalLen)) {
    single.ai_family = literal.ss_family;
    single.ai_socktype = SOCK_STREAM;
    single.ai_protocol = IPPROTO_TCP;
    single.ai_addr = reinterpret_cast<sockaddr*>(&literal);
    single.ai_addrlen = literalLen;
    first = &single;
  } else {
    switch (resolve(host, port, stop, list)) {
      case ResolveResult::Ok:
        break;
      case ResolveResult::Failed:
        return ConnectResult::Unresolved;
      case ResolveResult::Stopped:
        return ConnectResult::Stopped;
    }
    first = list.get();
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  ConnectResult result = ConnectResult::Failed;
  for (addrinfo* a = first; a != nullptr; a = a->ai_next) {
    d.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (d.fd < 0) continue;
    int rc = ::connect(d.fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      d.reset();
      return ConnectResult::Established;
    }
    if (errno != EINPROGRESS) {
      result = (errno == ECONNREFUSED) ? ConnectResult::Refused : ConnectResult::Failed;
      d.reset();
      continue;
    }
    // Wait for the outcome; a refused socket also polls writable, so SO_ERROR decides.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int wait = left <= 0 ? 0 : static_cast<int>(left < kSliceMs ? left : kSliceMs);
      pollfd p{d.fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          d.reset();
          return ConnectResult::Established;
        }
        result = (err == ECONNREFUSED) ? ConnectResult::Refused : ConnectResult::Failed;
        break;
      }
      if (n < 0) break;
      if (stop.stop_requested()) {
        result = ConnectResult::Stopped;
        break;
      }
      if (left <= 0) {
        result = ConnectResult::TimedOut;
        break;
      }
    }
    d.reset();
    if (result == ConnectResult::TimedOut || result == ConnectResult::Stopped) return result;
  }
  return result;
}
