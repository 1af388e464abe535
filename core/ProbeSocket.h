// A TCP socket for port probes: a non-blocking connect with a bounded wait.
#pragma once

#include <stop_token>
#include <string>

class TProbeSocket {
 public:
  // Stopped: a stop request cut the resolution or the wait short, so the
  // outcome is unknown.
  enum class TResult { Established, Refused, TimedOut, Unresolved, Failed, Stopped };

  TProbeSocket() = default;
  ~TProbeSocket() { Close(); }
  TProbeSocket(const TProbeSocket&) = delete;
  TProbeSocket& operator=(const TProbeSocket&) = delete;

  // Resolves host and port (a number or a service name) anew, starts a
  // non-blocking connect to each address in turn and waits up to timeoutMs in
  // all for one to be established (0 or less: one look without waiting). A
  // stop request cuts both the resolution of a host name and the wait short.
  // The attempt is closed before returning; no data is sent.
  TResult Connect(const std::string& host, const std::string& port, int timeoutMs,
                  std::stop_token stop = {});
  void Close();

 private:
  int FFd = -1;
};
