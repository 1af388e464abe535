#include "checker/CheckServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "checker/CheckReport.h"

bool ServeAddress::loopback() const {
  if (ipv6) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string ServeAddress::url(int boundPort) const {
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(boundPort) + "/";
}

std::optional<ServeAddress> parseServeAddress(const std::string& text, std::string& error) {
  ServeAddress address;
  std::string portText = text;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      error = "an IPv6 address goes in brackets before the port: [::1]:9117.";
      return std::nullopt;
    }
    address.host = text.substr(1, close - 1);
    address.ipv6 = true;
    portText = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    address.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) {
      error = "an IPv6 address goes in brackets: [::1]:9117.";
      return std::nullopt;
    }
  }
  unsigned char probe[sizeof(in6_addr)];
  if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), probe) != 1) {
    error = "\"" + address.host + "\" is no numeric " + (address.ipv6 ? "IPv6" : "IPv4") +
            " address.";
    return std::nullopt;
  }
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    error = "the port must be a number from 0 to 65535.";
    return std::nullopt;
  }
  address.port = port;
  return address;
}

std::string sensorsDocument(const std::vector<WatchItem>& items) {
  auto sensors = nlohmann::ordered_json::array();
  for (const WatchItem& item : items) {
    if (!isItemShown(item)) continue;
    const ItemState state = itemState(item);
    const char* status = state == ItemState::Up        ? "OK"
                         : state == ItemState::Unknown ? "UNKNOWN"
                         : isItemAcknowledged(item)    ? "ACKNOWLEDGED"
                                                       : "DOWN";
    std::string message = item.message;
    if (state == ItemState::Unknown && message.empty()) message = "not checked yet";
    if (isItemAcknowledged(item)) {
      message = "ack: " + message + " (" + item.ack->by;
      if (!item.ack->note.empty()) message += ": " + item.ack->note;
      message += ")";
    }
    sensors.push_back({{"name", itemName(item)}, {"status", status}, {"message", message}});
  }
  nlohmann::ordered_json j;
  j["sensors"] = std::move(sensors);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string processMetrics(long long passes, double lastPassSeconds, bool stalled,
                           const std::string& version) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.6f", lastPassSeconds);
  std::string versionLabel;
  for (char c : version) {
    if (c == '"' || c == '\\') versionLabel += '\\';
    if (c != '\n') versionLabel += c;
  }
  return "# HELP vexilor_check_passes_total Passes over all items finished since the start.\n"
         "# TYPE vexilor_check_passes_total counter\n"
         "vexilor_check_passes_total " + std::to_string(passes) + "\n"
         "# HELP vexilor_check_pass_duration_seconds How long the last finished pass took.\n"
         "# TYPE vexilor_check_pass_duration_seconds gauge\n"
         "vexilor_check_pass_duration_seconds " + duration + "\n"
         "# HELP vexilor_checks_stalled Whether no item has been probed for longer than the "
         "checks may take (1 stalled).\n"
         "# TYPE vexilor_checks_stalled gauge\n"
         "vexilor_checks_stalled " + (stalled ? "1" : "0") + "\n"
         "# HELP vexilor_build_info The checker's version.\n"
         "# TYPE vexilor_build_info gauge\n"
         "vexilor_build_info{version=\"" + versionLabel + "\"} 1\n";
}

CheckServer::Reply CheckServer::answer(const std::string& method, const std::string& path) const {
  if (method != "GET" && method != "HEAD")
    return {405, "text/plain; charset=utf-8", "Only GET and HEAD are served.\n", true};
  const auto now = CheckThread::Clock::now();
  if (path == "/healthz") {
    if (m_thread.finished()) return {503, "text/plain; charset=utf-8", "checks ended\n"};
    if (const auto since = m_thread.stalledSince(now)) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
      return {503, "text/plain; charset=utf-8",
              "checks stalled: no item probed for " + std::to_string(seconds) + " s\n"};
    }
    return {200, "text/plain; charset=utf-8",
            "ok: " + std::to_string(m_thread.passes()) + " passes\n"};
  }
  const BoardSnapshotPtr board = m_thread.snapshot();
  const std::vector<WatchItem> noItems;
  const std::vector<WatchItem>& items = board ? board->items : noItems;
  const long long passes = m_thread.passes();
  const auto age = m_thread.lastPassAge(now);
  if (path == "/metrics") {
    // The time of the last pass itself, so that an alert on its age sees a
    // checker that stopped passing.
    long long lastPass = 0;
    if (age)
      lastPass = static_cast<long long>(std::time(nullptr)) -
                 std::chrono::duration_cast<std::chrono::seconds>(*age).count();
    const double duration = std::chrono::duration<double>(m_thread.lastPassDuration()).count();
    return {200, "text/plain; version=0.0.4; charset=utf-8",
            reportPrometheus(items, passes, lastPass) +
                processMetrics(passes, duration, m_thread.stalledSince(now).has_value(),
                               m_version)};
  }
  if (path == "/status.json") {
    std::optional<double> ageSeconds;
    if (age) ageSeconds = std::chrono::duration<double>(*age).count();
    return {200, "application/json", reportJson(m_thread.settings(), passes, items, ageSeconds)};
  }
  if (path == "/sensors") return {200, "application/json", sensorsDocument(items)};
  return {404, "text/plain; charset=utf-8",
          "Not found. Served: /metrics, /status.json, /sensors, /healthz.\n"};
}

struct CheckServer::Daemon {
  using Clock = std::chrono::steady_clock;
  // One open connection: its socket, its client's address and since when
  // its current request has been on its way.
  struct Connection {
    int fd = -1;
    std::string address;
    Clock::time_point since;
    bool answering = false;  // the request has come in; its reply is on its way
    bool closing = false;    // shut down here; the library closes it next
  };

  const CheckServer* server = nullptr;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  int wake = -1;  // an eventfd that ends the loop
  std::thread loop;
  ServeLimits limits;
  // Touched by the loop's thread alone (every callback runs on it).
  std::unordered_map<MHD_Connection*, Connection> open;

  // Shuts the socket down: the library sees the end on its next round and
  // closes the connection in order. The socket stays the library's.
  void shut(Connection& c) {
    if (c.closing) return;
    c.closing = true;
    shutdown(c.fd, SHUT_RDWR);
  }

  // Whether a newcomer from `address` may have a slot, making one by closing
  // a connection that still waits for its request when the slots or the
  // address's share are full.
  bool admit(const std::string& address) {
    std::unordered_map<std::string, unsigned> held;
    unsigned total = 0;
    for (const auto& [key, c] : open)
      if (!c.closing) {
        ++held[c.address];
        ++total;
      }
    const bool ownShareFull = held[address] >= limits.perAddress;
    if (!ownShareFull && total < limits.connections) return true;
    // The victim: from this address when its share is full, else from the
    // address that holds the most; the oldest waiting one of those.
    Connection* victim = nullptr;
    for (auto& [key, c] : open) {
      if (c.closing || c.answering) continue;
      if (ownShareFull && c.address != address) continue;
      if (!victim || held[c.address] > held[victim->address] ||
          (held[c.address] == held[victim->address] && c.since < victim->since))
        victim = &c;
    }
    if (!victim) return false;
    shut(*victim);
    return true;
  }

  // Closes the connections whose request has taken longer than the bound;
  // returns when the next one runs out (max() with none).
  Clock::time_point closeOverdue(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (auto& [key, c] : open) {
      if (c.closing) continue;
      const auto due = c.since + limits.requestTime;
      if (due <= now)
        shut(c);
      else
        next = std::min(next, due);
    }
    return next;
  }

  // The library's events and the bound on whole requests, until `wake`.
  void run() {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int epollFd = info ? info->epoll_fd : -1;
    for (;;) {
      const auto now = Clock::now();
      const auto next = closeOverdue(now);
      long long waitMs = -1;
      MHD_UNSIGNED_LONG_LONG libraryMs = 0;
      if (MHD_get_timeout(daemon, &libraryMs) == MHD_YES)
        waitMs = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(libraryMs, 60000));
      if (next != Clock::time_point::max()) {
        // Rounded up, so that the bound has passed when the wait ends.
        const long long left = static_cast<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        waitMs = waitMs < 0 ? left : std::min(waitMs, left);
      }
      pollfd fds[2] = {{epollFd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(waitMs)) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      MHD_run(daemon);
    }
  }
};

namespace {

using Connection = CheckServer::Daemon::Connection;

// The client's address alone (no port), as a key.
std::string addressKey(const sockaddr* a) {
  if (!a) return {};
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return {};
}

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url,
                         const char* method, const char*, const char*, size_t*, void**) {
  auto* daemon = static_cast<CheckServer::Daemon*>(cls);
  if (const auto it = daemon->open.find(connection); it != daemon->open.end())
    it->second.answering = true;
  const CheckServer::Reply reply = daemon->server->answer(method ? method : "", url ? url : "");
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (reply.allowHeader) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status),
                                               response);
  MHD_destroy_response(response);
  return queued;
}

// Past the bounds a connection is closed as soon as it is accepted, so that
// clients hear at once instead of waiting in the listen queue.
MHD_Result acceptConnection(void* cls, const sockaddr* address, socklen_t) {
  auto* daemon = static_cast<CheckServer::Daemon*>(cls);
  return daemon->admit(addressKey(address)) ? MHD_YES : MHD_NO;
}

void noteConnection(void* cls, MHD_Connection* connection, void**,
                    MHD_ConnectionNotificationCode code) {
  auto* daemon = static_cast<CheckServer::Daemon*>(cls);
  if (code != MHD_CONNECTION_NOTIFY_STARTED) {
    daemon->open.erase(connection);
    return;
  }
  Connection c;
  c.since = CheckServer::Daemon::Clock::now();
  if (const auto* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
    c.fd = fd->connect_fd;
  if (const auto* a = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
    c.address = addressKey(a->client_addr);
  daemon->open[connection] = std::move(c);
}

// A request finished (its reply handed over, or given up): on a connection
// kept alive the next request's time starts now.
void requestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  auto* daemon = static_cast<CheckServer::Daemon*>(cls);
  if (const auto it = daemon->open.find(connection); it != daemon->open.end()) {
    it->second.answering = false;
    it->second.since = CheckServer::Daemon::Clock::now();
  }
}

// A listening socket on the address, non-blocking; -1 with `error` set.
int listenOn(const ServeAddress& address, std::string& error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("no socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 64) != 0) {
    error = "cannot listen on " + address.url(address.port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CheckServer::CheckServer(const CheckThread& thread, std::string version)
    : m_thread(thread), m_version(std::move(version)), m_daemon(std::make_unique<Daemon>()) {
  m_daemon->server = this;
}

CheckServer::~CheckServer() { stop(); }

bool CheckServer::start(const ServeAddress& address, std::string& error, ServeLimits limits) {
  if (m_daemon->daemon) return true;
  const int fd = listenOn(address, error);
  if (fd < 0) return false;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = std::string("no eventfd: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  // One thread of ours drives the library's event loop (epoll) over every
  // connection, so that a slow client holds a connection slot, never a
  // thread, and the bound on whole requests is kept on the same thread as
  // the library's callbacks. Every reply is made from the last snapshot
  // without waiting.
  m_daemon->limits = limits;
  m_daemon->limits.perAddress = std::max(1u, std::min(limits.perAddress, limits.connections));
  m_daemon->daemon = MHD_start_daemon(
      MHD_USE_EPOLL | (address.ipv6 ? MHD_USE_IPv6 : 0), 0, &acceptConnection, m_daemon.get(),
      &handleRequest, m_daemon.get(), MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_NOTIFY_CONNECTION, &noteConnection, m_daemon.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &requestDone, m_daemon.get(),
      // The library's own bound stops accepting; it stands above ours, with
      // room for connections shut down here and not yet closed.
      MHD_OPTION_CONNECTION_LIMIT, limits.connections * 2 + 8, MHD_OPTION_CONNECTION_TIMEOUT,
      limits.timeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024), MHD_OPTION_END);
  if (!m_daemon->daemon) {
    error = "the HTTP server could not be started on " + address.url(m_port) + ".";
    close(fd);
    close(wake);
    return false;
  }
  m_daemon->listenFd = fd;
  m_daemon->wake = wake;
  m_daemon->loop = std::thread([daemon = m_daemon.get()] { daemon->run(); });
  return true;
}

void CheckServer::stop() {
  if (!m_daemon || !m_daemon->daemon) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(m_daemon->wake, &one, sizeof one);
  if (m_daemon->loop.joinable()) m_daemon->loop.join();
  MHD_stop_daemon(m_daemon->daemon);  // closes the connections
  m_daemon->daemon = nullptr;
  m_daemon->open.clear();
  close(m_daemon->wake);
  m_daemon->wake = -1;
  // The library closes the listening socket it was handed.
  m_daemon->listenFd = -1;
}
