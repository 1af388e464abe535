#include "core/ProbeSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace {
// The wait is sliced so that a stop request is seen within this many ms.
constexpr int kSliceMs = 20;

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &raw) != 0 || raw == nullptr)
    return TResult::Unresolved;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  TResult result = TResult::Failed;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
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
    // Wait for the outcome; a writable socket may also be a refused one, so
    // SO_ERROR decides.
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
      if (left <= 0 || stop.stop_requested()) {
        result = TResult::TimedOut;
        break;
      }
    }
    Close();
    if (result == TResult::TimedOut) return result;
  }
  return result;
}
