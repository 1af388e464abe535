#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/PlatformPaths.h"

namespace {

constexpr std::string_view kRequest = "raise\n";
constexpr std::string_view kAnswer = "raised\n";
// A request is one short line; anything longer is not one.
constexpr std::size_t kLongestRequest = 64;
// Between two tries while the holder is starting or ending.
constexpr std::chrono::milliseconds kRetryPause{20};

// FNV-1a, 64 bits, as 16 hex digits: a short, stable file name for any key.
std::string hashName(const std::string& key) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string errorText() { return std::strerror(errno); }

// The holder's process id in its lock file, for the message of a start it
// does not answer. Only a help: the lock is what counts.
void writeHolderPid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  static_cast<void>(written);
}

}  // namespace

SingleInstance::SingleInstance(const std::string& name, const std::string& key,
                               std::chrono::milliseconds answerWait) {
  const std::string folder = privateRuntimeFolder(&m_why);
  if (folder.empty()) return;  // Unguarded, with the folder's fault
  const std::string base = folder + name + "-" + hashName(key);
  m_lockPath = base + ".lock";
  m_socketPath = base + ".socket";
  sockaddr_un unused{};
  if (!fillAddress(m_socketPath, unused)) {
    m_why = "the socket name \"" + m_socketPath + "\" is too long";
    return;
  }

  const auto deadline = std::chrono::steady_clock::now() + answerWait;
  for (;;) {
    switch (tryLock()) {
      case Lock::Taken:
        m_role = Role::First;
        listen();
        return;
      case Lock::Failed:
        return;  // Unguarded
      case Lock::Busy:
        break;
    }
    m_holderPid = readHolderPid();
    switch (askHolder(deadline)) {
      case Ask::Answered:
        m_role = Role::Raised;
        return;
      case Ask::NoAnswer:
        m_role = Role::NoAnswer;
        return;
      case Ask::Retry:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      m_role = Role::NoAnswer;
      return;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

SingleInstance::~SingleInstance() {
  for (auto& [fd, connection] : m_connections) {
    delete connection.notifier;
    ::close(fd);
  }
  m_server.reset();  // the listening socket's notifier
  if (m_role == Role::First) {
    // Our names first, while the lock still keeps everyone else off them:
    // a later holder's fresh socket is never removed by us.
    if (m_listenFd >= 0) ::unlink(m_socketPath.c_str());
    ::unlink(m_lockPath.c_str());
  }
  if (m_listenFd >= 0) ::close(m_listenFd);
  if (m_lockFd >= 0) ::close(m_lockFd);
}

// The lock file is removed by its holder at the end, so a lock taken on a
// file that is no longer the one named (its holder removed it meanwhile)
// counts for nothing: take the named one again.
SingleInstance::Lock SingleInstance::tryLock() {
  for (;;) {
    const int fd = ::open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      m_why = "the lock file \"" + m_lockPath + "\" cannot be opened (" + errorText() + ")";
      return Lock::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK || error == EINTR) return Lock::Busy;
      m_why =
          "the lock file \"" + m_lockPath + "\" cannot be locked (" + std::strerror(error) + ")";
      return Lock::Failed;
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(m_lockPath.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      m_lockFd = fd;
      writeHolderPid(fd);
      return Lock::Taken;
    }
    ::close(fd);
  }
}

long SingleInstance::readHolderPid() const {
  const int fd = ::open(m_lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// One try: connect, send the request, wait until the deadline for the answer.
// Retry when nobody listens (the holder starts or ends) or the connection
// ends unanswered (the holder ended meanwhile).
SingleInstance::Ask SingleInstance::askHolder(std::chrono::steady_clock::time_point deadline) {
  sockaddr_un address{};
  fillAddress(m_socketPath, address);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Ask::Retry;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A Unix-domain connect does not wait: it is queued for the holder's
  // accept at once, or refused (no socket, nobody listening, queue full).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Ask::Retry;
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size()))
    return Ask::Retry;
  std::string received;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ask::NoAnswer;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? Ask::NoAnswer : Ask::Retry;
    char buffer[32];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Ask::Retry;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() >= kAnswer.size())
      return received.compare(0, kAnswer.size(), kAnswer) == 0 ? Ask::Answered : Ask::Retry;
  }
}

// Holding the lock, any socket under our name is a leftover of a holder that
// crashed: it is replaced.
void SingleInstance::listen() {
  sockaddr_un address{};
  fillAddress(m_socketPath, address);
  ::unlink(m_socketPath.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_why = "no socket for later starts (" + errorText() + ")";
    return;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    m_why = "the socket \"" + m_socketPath + "\" cannot be made (" + errorText() + ")";
    ::close(fd);
    return;
  }
  m_listenFd = fd;
}

void SingleInstance::serve(std::function<void()> onRaise) {
  if (m_listenFd < 0 || m_server) return;
  m_onRaise = std::move(onRaise);
  m_server = std::make_unique<QObject>();
  auto* notifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, m_server.get());
  QObject::connect(notifier, &QSocketNotifier::activated, m_server.get(),
                   [this] { acceptRequests(); });
}

void SingleInstance::acceptRequests() {
  for (;;) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none left (or one that went away meanwhile)
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, m_server.get());
    m_connections[fd].notifier = notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, m_server.get(),
                     [this, fd] { readRequest(fd); });
  }
}

void SingleInstance::readRequest(int fd) {
  const auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  char buffer[64];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {  // gone before it asked
    dropConnection(fd);
    return;
  }
  std::string& received = it->second.received;
  received.append(buffer, static_cast<std::size_t>(n));
  const auto end = received.find('\n');
  if (end == std::string::npos && received.size() < kLongestRequest) return;  // more to come
  if (received.compare(0, end == std::string::npos ? received.size() : end + 1, kRequest) == 0) {
    if (m_onRaise) m_onRaise();
    // Fits any socket buffer; a sender that has gone is no matter.
    ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  }
  dropConnection(fd);
}

void SingleInstance::dropConnection(int fd) {
  const auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  // Called from the notifier's own signal: it goes once that has returned.
  it->second.notifier->setEnabled(false);
  it->second.notifier->deleteLater();
  m_connections.erase(it);
  ::close(fd);
}
