/*
 * Turns a D-Bus address string into unix socket endpoints, works out which session bus address to
 * use, and sends one method call at a time through sd-bus without ever blocking past a deadline or
 * a stop. SessionBusClient keeps one connection (m_bus) and the address it came from (m_address);
 * call() reuses it while the address is unchanged and the connection still processes cleanly, else
 * connects again entry by entry. Each call is sent asynchronously, then sd_bus_process and poll
 * alternate until the answer, the deadline or a write to the stop eventfd. hideHangingSessionBus
 * probes the bus once and, on a time-out, hides its address from the rest of the process.
 */
#include "desktop/SessionBusClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
using Result = SessionBusClient::Result;
using Kind = Result::Kind;

// Writes a value of an address %xx-escaped where it is not a plain character.
std::string escaped(std::string_view value) {
  // Letters, digits and the listed marks pass through; every other byte becomes %xx in lower-case
  // hex, e.g. a space (0x20) becomes "%20". The c != 0 test is needed because strchr also finds
  // the string's terminating nul, which would let a nul byte through unescaped.
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || (c != 0 && std::strchr("-_/.\\*", c))) {
      out += ch;
    } else {
      static const char hex[] = "0123456789abcdef";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Either case of hex digit is accepted; -1 marks a character that is not one.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one entry, "transport:key=value,...". A non-empty error means the entry is unusable;
// otherwise path holds the unescaped socket name and abstract says which kind it is.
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
  // Pairs are split on commas; empty ones (a trailing or doubled comma) are skipped.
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
      // An escape needs two characters after the '%': for "%2f" at i = 0 in a 3-byte value, 2 < 3
      // holds, while a value ending in "%2" fails the test and is an error.
      const int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        endpoint.error = "the bus address " + quoted + " has a bad %-escape";
        return endpoint;
      }
      // e.g. "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
      value += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // path= and abstract= exclude each other, and neither may appear twice.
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
  // Only after all pairs are read is it known whether a socket was named at all; an empty
  // unescaped name is refused as well.
  if (!havePath && !haveAbstract)
    endpoint.error = "the bus address " + quoted + " names no socket (path= or abstract=)";
  else if (endpoint.path.empty())
    endpoint.error = "the bus address " + quoted + " names an empty socket";
  return endpoint;
}

}  // namespace

// Entries are separated by ';' and kept in order, empty ones skipped. The result is never empty:
// an address with no entries yields one endpoint carrying only an error, so callers always have a
// reason to report.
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

// The hidden address comes first because hideHangingSessionBus replaces the environment variable
// with "disabled:". Without either variable, the runtime directory is escaped before "/bus" is
// appended, so the added slash is never escaped.
std::string sessionBusAddress() {
  if (!gHiddenAddress.empty()) return gHiddenAddress;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return "unix:path=" + escaped(runtime) + "/bus";
  return {};
}

namespace {

// Microseconds on CLOCK_MONOTONIC, the clock against which sd_bus_get_timeout's absolute value is
// compared in wait().
std::uint64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// What a pending call's callback hands back.
struct Answer {
  bool done = false;
  BusMessage message;
};

// A result with no error name and no message.
Result ended(Kind kind, std::string text = {}) { return Result{kind, std::move(text), {}, {}}; }

// Takes its own reference so the reply outlives the callback; done is the flag runUntil watches.
int onAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->done = true;
  answer->message.reset(sd_bus_message_ref(m));
  return 0;
}

}  // namespace

SessionBusClient::SessionBusClient(int stopFd) : m_stopFd(stopFd) {}

SessionBusClient::~SessionBusClient() { disconnect(); }

// Clearing m_address as well makes the next call() connect afresh.
void SessionBusClient::disconnect() {
  // Closing drops what was not written yet: it never waits on the bus.
  if (m_bus) sd_bus_close_unref(m_bus);
  m_bus = nullptr;
  m_address.clear();
}

std::string SessionBusClient::uniqueName() const {
  // Asked only once Hello was answered: before, sd-bus would wait for it.
  const char* name = nullptr;
  if (m_bus && sd_bus_is_ready(m_bus) > 0 && sd_bus_get_unique_name(m_bus, &name) >= 0 && name)
    return name;
  return {};
}

// Any failure that may have left the connection in an unknown state drops it, so the next call
// starts over.
Result SessionBusClient::failure(Kind kind, std::string text) {
  disconnect();
  return ended(kind, std::move(text));
}

// Returns false only when the stop eventfd is readable; a time-out or bus activity returns true.
// The deadline is rounded up to whole milliseconds and capped at 60 s; sd-bus's own timer can only
// shorten it, and is rounded up too, so 1500 µs left becomes 2 ms and poll never wakes before it.
bool SessionBusClient::wait(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  int timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
  // sd-bus's own timer: a call's time-out, or the rest of its work at once.
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(m_bus, &until) > 0 && until != UINT64_MAX) {
    const std::uint64_t now = monotonicMicros();
    const auto ms = until > now ? static_cast<long long>((until - now + 999) / 1000) : 0;
    timeout = static_cast<int>(std::min<long long>(timeout, ms));
  }
  const int events = sd_bus_get_events(m_bus);
  const int fd = sd_bus_get_fd(m_bus);
  pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {fd, static_cast<short>(events), 0}};
  // A closing connection has nothing to wait for: its callers are told at once.
  const nfds_t count = events >= 0 && fd >= 0 ? 2 : 1;
  if (count == 1) timeout = 0;
  const int n = ::poll(fds, count, timeout);
  return !(n > 0 && fds[0].revents);
}

// sd_bus_process returns > 0 while it did work, so it runs until it has nothing left or the answer
// arrived; 0 means idle, and only then is the deadline checked and the fd waited on.
Result SessionBusClient::runUntil(const bool& done, Deadline deadline) {
  for (;;) {
    int r;
    do r = sd_bus_process(m_bus, nullptr);
    while (r > 0 && !done);
    if (done) return ended(Kind::Reply);
    if (r < 0) {
      // Before Hello was answered the bus did not let us in; after, the
      // connection broke.
      if (sd_bus_is_ready(m_bus) > 0)
        return ended(Kind::Broken, "the session bus connection failed: " + errnoText(r));
      return ended(Kind::NoBus, "the session bus did not let us in: " + errnoText(r));
    }
    if (Clock::now() >= deadline) return ended(Kind::TimedOut);
    if (!wait(deadline)) return ended(Kind::Stopped);
  }
}

// An existing connection is kept only for the same address and only while it still processes
// without error.
Result SessionBusClient::call(const std::string& address, const BusCall& method,
                              Deadline deadline) {
  if (m_bus && (address != m_address || !stillConnected())) disconnect();
  if (!m_bus) {
    Result connected = connect(address, deadline);
    if (connected.kind != Kind::Reply) return connected;
  }
  return exchange(method, deadline);
}

// Drains whatever is pending: r is 0 once idle and negative when the bus went away.
bool SessionBusClient::stillConnected() {
  // Signals meant for us may wait here (NameAcquired) and are passed over;
  // a bus that went away turns the connection to closed.
  int r;
  do r = sd_bus_process(m_bus, nullptr);
  while (r > 0);
  return r == 0 && sd_bus_is_open(m_bus) > 0;
}

// Stops at the first result other than NoBus: a time-out or a stop applies to every later entry as
// well.
Result SessionBusClient::connect(const std::string& address, Deadline deadline) {
  if (address.empty())
    return failure(Kind::NoBus, "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  // Entries are tried in order, each on its own, so that every one that
  // fails can be named; the first that connects is used.
  std::string why;
  for (const BusEndpoint& endpoint : parseBusAddress(address)) {
    if (!endpoint.error.empty()) {
      why += (why.empty() ? "" : "; ") + endpoint.error;
      continue;
    }
    Result r = open(endpoint, deadline, why);
    if (r.kind == Kind::Reply) {
      m_address = address;
      return r;
    }
    if (r.kind != Kind::NoBus) return r;
  }
  return failure(Kind::NoBus, why);
}

// The endpoint is written back as a single-entry address, so sd-bus tries exactly this socket and
// its failure can be named on its own.
Result SessionBusClient::open(const BusEndpoint& endpoint, Deadline deadline, std::string& why) {
  disconnect();
  const std::string shown = endpoint.abstract ? "@" + endpoint.path : endpoint.path;
  const std::string entry =
      (endpoint.abstract ? "unix:abstract=" : "unix:path=") + escaped(endpoint.path);
  for (;;) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, entry.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    // Connects without waiting and sends the authentication and Hello; the
    // answers are read while the first call waits.
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0) {
      m_bus = bus;
      return ended(Kind::Reply);
    }
    sd_bus_unref(bus);
    if (r != -EAGAIN) {
      why += (why.empty() ? "" : "; ") + ("cannot connect to " + shown + ": " + errnoText(r));
      return ended(Kind::NoBus, why);
    }
    // The bus's queue of connections waiting to be accepted is full: a busy
    // or stopped bus. Tried again a little later, within the deadline.
    pollfd stop{m_stopFd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ended(Kind::TimedOut);
    if (::poll(&stop, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0)
      return ended(Kind::Stopped);
  }
}

// A failure to write the arguments returns Error without dropping the connection, as nothing was
// sent on it yet.
Result SessionBusClient::exchange(const BusCall& method, Deadline deadline) {
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(m_bus, &raw, method.destination.c_str(), method.path.c_str(),
                                     method.interface.c_str(), method.member.c_str());
  if (r < 0) return failure(Kind::Broken, "cannot make a call on the session bus: " + errnoText(r));
  const BusMessage call(raw);
  if (method.arguments && (r = method.arguments(call.get())) < 0)
    return ended(Kind::Error,
                 "the arguments of " + method.member + " cannot be written: " + errnoText(r));
  // The call's own time-out in sd-bus is what is left of the deadline.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  // The deadline is converted to microseconds for sd-bus's per-call time-out, rounded up; none
  // left means the call is not sent.
  if (left <= 0) return failure(Kind::TimedOut, {});
  Answer answer;
  sd_bus_slot* slot = nullptr;
  r = sd_bus_call_async(m_bus, &slot, call.get(), onAnswer, &answer,
                        static_cast<std::uint64_t>(left));
  if (r < 0) return failure(Kind::Broken, "cannot write to the session bus: " + errnoText(r));
  Result result = runUntil(answer.done, deadline);
  // The callback points at `answer`: it must not outlive this frame.
  sd_bus_slot_unref(slot);
  if (result.kind != Kind::Reply) return failure(result.kind, std::move(result.text));

  sd_bus_message* m = answer.message.get();
  // Any answer other than an error is handed back as the reply message.
  if (!sd_bus_message_is_method_error(m, nullptr))
    return Result{Kind::Reply, {}, {}, std::move(answer.message)};
  // sd-bus answers for the bus when the connection closed or the call's
  // time-out passed.
  if (sd_bus_is_open(m_bus) <= 0)
    return failure(Kind::Broken, "the session bus closed the connection");
  const sd_bus_error* error = sd_bus_message_get_error(m);
  // A no-reply error once the deadline has passed is reported as a time-out; before it, it stays
  // an Error with its name and text.
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) && Clock::now() >= deadline)
    return failure(Kind::TimedOut, {});
  std::string name = error && error->name ? error->name : "";
  // An error without a message is described by its name.
  std::string text = error && error->message && *error->message ? error->message : name;
  return Result{Kind::Error, std::move(text), std::move(name), std::move(answer.message)};
}

// Returns false only when the bus accepted no answer within limit. The eventfd is never written,
// so only the deadline can end the probe, and the client is destroyed in its own block before the
// fd is closed. On a time-out the address is saved for notifications and the variable set to
// "disabled:" so that other users of the process skip the bus.
bool hideHangingSessionBus(std::chrono::milliseconds limit) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return true;
  const int never = ::eventfd(0, EFD_CLOEXEC);
  if (never < 0) return true;
  Kind kind;
  {
    SessionBusClient client(never);
    const BusCall getId{
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}};
    kind = client.call(address, getId, std::chrono::steady_clock::now() + limit).kind;
  }
  ::close(never);
  if (kind != Kind::TimedOut) return true;
  gHiddenAddress = address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::fprintf(stderr,
               "vexilor: the session bus does not answer; nothing but desktop notifications "
               "will use it in this run (they try it again each time)\n");
  return false;
}
