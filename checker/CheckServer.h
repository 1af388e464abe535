// vexilor-check --serve: the check thread's last snapshot over HTTP, for
// Prometheus, scripts and the windows of a whole team (GET /metrics,
// /status.json, /sensors, /healthz). Requests only read what the check
// thread published last; none ever waits on a pass.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/CheckThread.h"

// Where to listen: "PORT", "ADDR:PORT" or "[IPv6]:PORT"; numeric addresses
// only, 127.0.0.1 when none is given. Port 0 takes a free one.
struct ServeAddress {
  std::string host = "127.0.0.1";
  int port = 0;
  bool ipv6 = false;
  // Whether the address is one of this machine's loopback addresses.
  bool loopback() const;
  // "http://127.0.0.1:9117/" (brackets around an IPv6 address).
  std::string url(int boundPort) const;
};
// Empty, with `error` set, when the text is none of the forms above.
std::optional<ServeAddress> parseServeAddress(const std::string& text, std::string& error);

// Every item shown as a sensor in the import-status document the windows
// read: {"sensors":[{"name":"Group/Title","status":"OK","message":"..."}]}.
// Up is "OK"; down "DOWN", an acknowledged one "ACKNOWLEDGED" (its message
// begins with "ack:") and one not checked yet "UNKNOWN".
std::string sensorsDocument(const std::vector<WatchItem>& items);

// The checker's own figures in the Prometheus text format: finished passes,
// the last pass's duration, whether the checks are stalled, and build info.
std::string processMetrics(long long passes, double lastPassSeconds, bool stalled,
                           const std::string& version);

// What one server holds open. When every slot is taken, or a client address
// holds its share, a newcomer takes the slot of the connection that has
// waited longest for its request (of the address that holds the most);
// with none waiting it is closed at once. So clients that trickle a request
// byte by byte cannot keep a scrape of /metrics or /healthz out.
struct ServeLimits {
  unsigned connections = 16;    // open at once
  unsigned perAddress = 8;      // of them from one client address
  unsigned timeoutSeconds = 5;  // a connection with no traffic for that long is closed
  // A whole request, from when the connection waits for it until its reply
  // has been handed over; a connection over it is closed.
  std::chrono::milliseconds requestTime{10000};
};

class CheckServer {
 public:
  // The thread must outlive the server; the version goes into the build info.
  CheckServer(const CheckThread& thread, std::string version);
  ~CheckServer();  // stop()
  CheckServer(const CheckServer&) = delete;
  CheckServer& operator=(const CheckServer&) = delete;

  // Binds and starts serving on a thread of the HTTP library's own. False,
  // with `error` set, when the address cannot be had.
  bool start(const ServeAddress& address, std::string& error, ServeLimits limits = ServeLimits());
  // The port bound (the free one chosen for port 0).
  int port() const { return m_port; }
  // Closes every connection and ends the server's thread. Safe to call twice.
  void stop();

  struct Reply {
    int status = 200;
    std::string type;
    std::string body;
    bool allowHeader = false;  // 405: "Allow: GET, HEAD"
  };
  // What a request for `method` and `path` gets; any thread.
  Reply answer(const std::string& method, const std::string& path) const;

  // The library's handle, the thread that drives it and the open
  // connections (its callbacks reach it).
  struct Daemon;

 private:
  const CheckThread& m_thread;
  std::string m_version;
  std::unique_ptr<Daemon> m_daemon;
  int m_port = 0;
};
