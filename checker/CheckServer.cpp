#include "checker/CheckServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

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
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  // Connections open now and the bound; both touched by the library's
  // thread alone.
  unsigned open = 0;
  unsigned limit = 0;
};

namespace {

MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url,
                         const char* method, const char*, const char*, size_t*, void**) {
  const auto* server = static_cast<const CheckServer*>(cls);
  const CheckServer::Reply reply = server->answer(method ? method : "", url ? url : "");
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

// Past the bound a connection is closed as soon as it is accepted, so that
// clients hear at once instead of waiting in the listen queue.
MHD_Result acceptConnection(void* cls, const sockaddr*, socklen_t) {
  const auto* daemon = static_cast<const CheckServer::Daemon*>(cls);
  return daemon->open < daemon->limit ? MHD_YES : MHD_NO;
}

void countConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  auto* daemon = static_cast<CheckServer::Daemon*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) ++daemon->open;
  else if (daemon->open > 0) --daemon->open;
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
    : m_thread(thread), m_version(std::move(version)), m_daemon(std::make_unique<Daemon>()) {}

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
  // One thread of the library's own answers every connection from an event
  // loop, so that a slow client holds a connection slot, never a thread.
  // Every reply is made from the last snapshot without waiting.
  m_daemon->limit = limits.connections;
  m_daemon->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | (address.ipv6 ? MHD_USE_IPv6 : 0), 0, &acceptConnection,
      m_daemon.get(), &handleRequest, this, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_NOTIFY_CONNECTION, &countConnection, m_daemon.get(),
      // The library's own bound stops accepting; it stands above ours.
      MHD_OPTION_CONNECTION_LIMIT, limits.connections + 8, MHD_OPTION_CONNECTION_TIMEOUT,
      limits.timeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024), MHD_OPTION_END);
  if (!m_daemon->daemon) {
    error = "the HTTP server could not be started on " + address.url(m_port) + ".";
    close(fd);
    return false;
  }
  m_daemon->listenFd = fd;
  return true;
}

void CheckServer::stop() {
  if (!m_daemon || !m_daemon->daemon) return;
  MHD_stop_daemon(m_daemon->daemon);  // closes the connections and joins its thread
  m_daemon->daemon = nullptr;
  // The library closes the listening socket it was handed.
  m_daemon->listenFd = -1;
}
