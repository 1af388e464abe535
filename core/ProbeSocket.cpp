#include "core/ProbeSocket.h"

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
using TAddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

addrinfo Hints(int extraFlags) {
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
struct TLookup {
  std::mutex Lock;
  std::condition_variable_any Done;
  bool Finished = false;
  bool Abandoned = false;
  int Rc = EAI_FAIL;
  addrinfo* Result = nullptr;
};

enum class TResolve { Ok, Failed, Stopped };

// An IPv4 or IPv6 address with a port number, taken apart without the
// resolver; false for anything else.
bool LiteralAddress(const std::string& host, const std::string& port, sockaddr_storage& sa,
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

TResolve Resolve(const std::string& host, const std::string& port, std::stop_token stop,
                 TAddrList& out) {
  // Addresses need no lookup: resolved here, without a helper.
  addrinfo hints = Hints(AI_NUMERICHOST);
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc == 0) {
    out.reset(raw);
    return TResolve::Ok;
  }
  if (rc != EAI_NONAME) return TResolve::Failed;  // e.g. an unknown service name

  auto job = std::make_shared<TLookup>();
  std::thread([job, host, port] {
    addrinfo h = Hints(0);
    addrinfo* res = nullptr;
    const int r = getaddrinfo(host.c_str(), port.c_str(), &h, &res);
    std::lock_guard<std::mutex> g(job->Lock);
    if (job->Abandoned) {
      if (r == 0) freeaddrinfo(res);
      return;
    }
    job->Rc = r;
    job->Result = r == 0 ? res : nullptr;
    job->Finished = true;
    job->Done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> g(job->Lock);
  job->Done.wait(g, stop, [&] { return job->Finished; });
  if (!job->Finished) {
    job->Abandoned = true;
    return TResolve::Stopped;
  }
  if (job->Rc != 0 || job->Result == nullptr) return TResolve::Failed;
  out.reset(job->Result);
  job->Result = nullptr;
  return TResolve::Ok;
}
}  // namespace

void TProbeSocket::Close() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

TProbeSocket::TResult TProbeSocket::Connect(const std::string& host, const std::string& port,
                                            int timeoutMs, std::stop_token stop) {
  Close();
  // The common case, an address and a port number, skips the resolver.
  sockaddr_storage literal;
  socklen_t literalLen = 0;
  addrinfo single{};
  TAddrList list;
  addrinfo* first = nullptr;
  if (LiteralAddress(host, port, literal, literalLen)) {
    single.ai_family = literal.ss_family;
    single.ai_socktype = SOCK_STREAM;
    single.ai_protocol = IPPROTO_TCP;
    single.ai_addr = reinterpret_cast<sockaddr*>(&literal);
    single.ai_addrlen = literalLen;
    first = &single;
  } else {
    switch (Resolve(host, port, stop, list)) {
      case TResolve::Ok:
        break;
      case TResolve::Failed:
        return TResult::Unresolved;
      case TResolve::Stopped:
        return TResult::Stopped;
    }
    first = list.get();
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  TResult result = TResult::Failed;
  for (addrinfo* a = first; a != nullptr; a = a->ai_next) {
    FFd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (FFd < 0) continue;
    int rc = ::connect(FFd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      Close();
      return TResult::Established;
    }
    if (errno != EINPROGRESS) {
      result = (errno == ECONNREFUSED) ? TResult::Refused : TResult::Failed;
      Close();
      continue;
    }
    // Wait for the outcome; a refused socket also polls writable, so SO_ERROR decides.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int wait = left <= 0 ? 0 : static_cast<int>(left < kSliceMs ? left : kSliceMs);
      pollfd p{FFd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(FFd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          Close();
          return TResult::Established;
        }
        result = (err == ECONNREFUSED) ? TResult::Refused : TResult::Failed;
        break;
      }
      if (n < 0) break;
      if (stop.stop_requested()) {
        result = TResult::Stopped;
        break;
      }
      if (left <= 0) {
        result = TResult::TimedOut;
        break;
      }
    }
    Close();
    if (result == TResult::TimedOut || result == TResult::Stopped) return result;
  }
  return result;
}
