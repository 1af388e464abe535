#include "desktop/SessionBusClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
using Result = SessionBusClient::Result;
using Kind = Result::Kind;

// A SASL line longer than this is no answer of a bus.
constexpr std::size_t kMaxAuthLine = 512;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

BusEndpoint parseEntry(std::string_view entry) {
  BusEndpoint endpoint;
  const std::string quoted = "\"" + std::string(entry) + "\"";
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    endpoint.error = "the bus address " + quoted + " names no transport";
    return endpoint;
  }
  const std::string_view transport = entry.substr(0, colon);
  if (transport != "unix") {
    endpoint.error = "the bus address " + quoted + " uses the transport \"" +
                     std::string(transport) +
                     "\"; only unix:path= and unix:abstract= are supported";
    return endpoint;
  }
  bool havePath = false, haveAbstract = false;
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      endpoint.error = "the bus address " + quoted + " has a key without a value";
      return endpoint;
    }
    const std::string_view key = pair.substr(0, eq), raw = pair.substr(eq + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value += raw[i];
        continue;
      }
      const int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        endpoint.error = "the bus address " + quoted + " has a bad %-escape";
        return endpoint;
      }
      value += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (key == "path" || key == "abstract") {
      if (havePath || haveAbstract) {
        endpoint.error = "the bus address " + quoted + " names more than one socket";
        return endpoint;
      }
      (key == "path" ? havePath : haveAbstract) = true;
      endpoint.path = value;
      endpoint.abstract = key == "abstract";
    } else if (key == "tmpdir" || key == "dir" || key == "runtime") {
      endpoint.error = "the bus address " + quoted + " is one a bus listens on (" +
                       std::string(key) + "=), not one to connect to";
      return endpoint;
    }
    // Other keys (guid) say nothing about where to connect.
  }
  if (!havePath && !haveAbstract)
    endpoint.error = "the bus address " + quoted + " names no socket (path= or abstract=)";
  else if (endpoint.path.empty())
    endpoint.error = "the bus address " + quoted + " names an empty socket";
  return endpoint;
}

}  // namespace

std::vector<BusEndpoint> parseBusAddress(std::string_view address) {
  std::vector<BusEndpoint> endpoints;
  while (!address.empty()) {
    const std::size_t semi = address.find(';');
    const std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (!entry.empty()) endpoints.push_back(parseEntry(entry));
  }
  if (endpoints.empty()) endpoints.push_back({{}, false, "the bus address is empty"});
  return endpoints;
}

namespace {
// The address hidden from the rest of the process, when it was.
std::string gHiddenAddress;
}  // namespace

std::string sessionBusAddress() {
  if (!gHiddenAddress.empty()) return gHiddenAddress;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // The value is written escaped, as in any address.
    std::string path = "unix:path=";
    for (const char* p = runtime; *p; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
        path += static_cast<char>(c);
      } else {
        static const char hex[] = "0123456789abcdef";
        path += '%';
        path += hex[c >> 4];
        path += hex[c & 15];
      }
    }
    return path + "/bus";
  }
  return {};
}

SessionBusClient::SessionBusClient(int stopFd) : m_stopFd(stopFd) {}

SessionBusClient::~SessionBusClient() { disconnect(); }

void SessionBusClient::disconnect() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_address.clear();
  m_input.clear();
  m_serial = 0;
  m_uniqueName.clear();
}

Result SessionBusClient::failure(Kind kind, std::string text) {
  disconnect();
  return Result{kind, std::move(text), {}};
}

SessionBusClient::Wait SessionBusClient::wait(short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_fd, events, 0}};
    const int n = ::poll(fds, m_fd >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents) return Wait::Stopped;
    if (n > 0 && m_fd >= 0 && fds[1].revents) return Wait::Ready;
    if (left <= 0 || n == 0) {
      if (Clock::now() >= deadline) return Wait::TimedOut;
      continue;
    }
  }
}

Result SessionBusClient::call(const std::string& address, const dbus::MethodCall& method,
                              Deadline deadline) {
  if (m_fd >= 0 && (address != m_address || !stillConnected())) disconnect();
  if (m_fd < 0) {
    Result connected = connect(address, deadline);
    if (connected.kind != Kind::Reply) return connected;
  }
  return exchange(method, deadline);
}

bool SessionBusClient::stillConnected() {
  // Signals meant for us may wait here (NameAcquired); they are read and
  // passed over with the next answer. An end of file means the bus went.
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      m_input.append(buf, static_cast<std::size_t>(n));
      if (m_input.size() > 2 * dbus::kMaxMessageBytes) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

Result SessionBusClient::connect(const std::string& address, Deadline deadline) {
  if (address.empty())
    return failure(Kind::NoBus, "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  // Entries are tried in order; the first that connects is used.
  std::string why;
  for (const BusEndpoint& endpoint : parseBusAddress(address)) {
    if (!endpoint.error.empty()) {
      why += (why.empty() ? "" : "; ") + endpoint.error;
      continue;
    }
    Result r = connectSocket(endpoint, deadline, why);
    if (r.kind == Kind::Reply) {
      m_address = address;
      return authenticate(deadline);
    }
    if (r.kind != Kind::NoBus) return r;
  }
  return failure(Kind::NoBus, why);
}

Result SessionBusClient::connectSocket(const BusEndpoint& endpoint, Deadline deadline,
                                       std::string& why) {
  const std::string shown = endpoint.abstract ? "@" + endpoint.path : endpoint.path;
  const auto failed = [&](const std::string& reason) {
    why += (why.empty() ? "" : "; ") + reason;
    return failure(Kind::NoBus, why);
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::size_t offset = endpoint.abstract ? 1 : 0;
  // A file name needs its terminating nul; an abstract name has none.
  if (endpoint.path.size() + offset + (endpoint.abstract ? 0 : 1) > sizeof sa.sun_path)
    return failed("the bus socket name " + shown + " is too long");
  std::memcpy(sa.sun_path + offset, endpoint.path.data(), endpoint.path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                          endpoint.path.size() + (endpoint.abstract ? 0 : 1));

  disconnect();
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return failed(std::string("no socket: ") + std::strerror(errno));
  for (;;) {
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The bus's queue of connections waiting to be accepted is full: a
      // busy or stopped bus. Tried again a little later, within the deadline.
      const auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      const int fd = m_fd;
      m_fd = -1;  // wait on the stop descriptor alone
      const Wait w = wait(0, retry);
      m_fd = fd;
      if (w == Wait::Stopped) return failure(Kind::Stopped, {});
      if (Clock::now() >= deadline) return failure(Kind::TimedOut, {});
      continue;
    }
    if (err == EINPROGRESS) {
      const Wait w = wait(POLLOUT, deadline);
      if (w == Wait::Stopped) return failure(Kind::Stopped, {});
      if (w == Wait::TimedOut) return failure(Kind::TimedOut, {});
      int soError = 0;
      socklen_t soLen = sizeof soError;
      ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
      if (soError == 0) break;
      return failed("cannot connect to " + shown + ": " + std::strerror(soError));
    }
    return failed("cannot connect to " + shown + ": " + std::strerror(err));
  }
  return Result{Kind::Reply, {}, {}};
}

Result SessionBusClient::authenticate(Deadline deadline) {
  // EXTERNAL: the bus takes our user from the socket; we name it as the
  // hex digits of the decimal uid.
  std::string uidHex;
  for (const char c : std::to_string(::getuid())) {
    static const char hex[] = "0123456789abcdef";
    uidHex += hex[static_cast<unsigned char>(c) >> 4];
    uidHex += hex[c & 15];
  }
  std::string hello("\0AUTH EXTERNAL ", 15);
  hello += uidHex + "\r\n";
  if (Result r = writeAll(hello, deadline); r.kind != Kind::Reply) return r;
  std::size_t end;
  while ((end = m_input.find("\r\n")) == std::string::npos) {
    if (m_input.size() > kMaxAuthLine)
      return failure(Kind::Broken, "the session bus answered no authentication line");
    if (Result r = readMore(deadline); r.kind != Kind::Reply) return r;
  }
  const std::string line = m_input.substr(0, end);
  m_input.erase(0, end + 2);
  if (line.rfind("OK ", 0) != 0)
    return failure(Kind::NoBus, "the session bus refused us: " + line.substr(0, 100));
  if (Result r = writeAll("BEGIN\r\n", deadline); r.kind != Kind::Reply) return r;

  dbus::MethodCall hi{
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}, {}};
  Result r = exchange(hi, deadline);
  if (r.kind == Kind::Error)
    return failure(Kind::NoBus, "the session bus refused Hello: " + r.text);
  if (r.kind != Kind::Reply) return r;
  m_uniqueName = dbus::firstString(r.message).value_or(std::string());
  return r;
}

Result SessionBusClient::exchange(const dbus::MethodCall& method, Deadline deadline) {
  const std::uint32_t serial = ++m_serial;
  if (Result r = writeAll(dbus::marshalMethodCall(method, serial), deadline); r.kind != Kind::Reply)
    return r;
  // Answers to other calls and signals (NameAcquired) are passed over.
  for (;;) {
    const dbus::FrameSize size = dbus::frameSize(m_input);
    if (!size.error.empty()) return failure(Kind::Broken, "the session bus sent " + size.error);
    if (size.bytes == 0 || m_input.size() < size.bytes) {
      if (Result r = readMore(deadline); r.kind != Kind::Reply) return r;
      continue;
    }
    std::string error;
    std::optional<dbus::Message> message =
        dbus::parseMessage(std::string_view(m_input).substr(0, size.bytes), &error);
    m_input.erase(0, size.bytes);
    if (!message) return failure(Kind::Broken, "the session bus sent " + error);
    const bool answer = message->type == dbus::MessageType::MethodReturn ||
                        message->type == dbus::MessageType::Error;
    if (!answer || message->replySerial != serial) continue;
    if (message->type == dbus::MessageType::MethodReturn)
      return Result{Kind::Reply, {}, std::move(*message)};
    std::string text = dbus::firstString(*message).value_or(message->errorName);
    return Result{Kind::Error, std::move(text), std::move(*message)};
  }
}

Result SessionBusClient::writeAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return failure(Kind::Broken,
                     std::string("cannot write to the session bus: ") + std::strerror(errno));
    const Wait w = wait(POLLOUT, deadline);
    if (w == Wait::Stopped) return failure(Kind::Stopped, {});
    if (w == Wait::TimedOut) return failure(Kind::TimedOut, {});
  }
  return Result{Kind::Reply, {}, {}};
}

Result SessionBusClient::readMore(Deadline deadline) {
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      m_input.append(buf, static_cast<std::size_t>(n));
      return Result{Kind::Reply, {}, {}};
    }
    if (n == 0) return failure(Kind::Broken, "the session bus closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return failure(Kind::Broken,
                     std::string("cannot read from the session bus: ") + std::strerror(errno));
    const Wait w = wait(POLLIN, deadline);
    if (w == Wait::Stopped) return failure(Kind::Stopped, {});
    if (w == Wait::TimedOut) return failure(Kind::TimedOut, {});
  }
}

bool hideHangingSessionBus(std::chrono::milliseconds limit) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return true;
  const int never = ::eventfd(0, EFD_CLOEXEC);
  if (never < 0) return true;
  SessionBusClient::Result result{SessionBusClient::Result::Kind::NoBus, {}, {}};
  {
    SessionBusClient client(never);
    dbus::MethodCall getId;
    getId.destination = "org.freedesktop.DBus";
    getId.path = "/org/freedesktop/DBus";
    getId.interface = "org.freedesktop.DBus";
    getId.member = "GetId";
    result = client.call(address, getId, std::chrono::steady_clock::now() + limit);
  }
  ::close(never);
  if (result.kind != SessionBusClient::Result::Kind::TimedOut) return true;
  gHiddenAddress = address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::fprintf(stderr,
               "vexilor: the session bus does not answer; nothing but desktop notifications "
               "will use it in this run (they try it again each time)\n");
  return false;
}
