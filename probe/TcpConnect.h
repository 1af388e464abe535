// One TCP connection attempt for the port probe: a non-blocking connect with a
// bounded wait, closed again without sending data.
#pragma once

#include <stop_token>
#include <string>

#include "probe/Resolver.h"

// Stopped: a stop request cut the resolution or the wait short, so the
// outcome is unknown.
enum class ConnectResult { Established, Refused, TimedOut, Unresolved, Failed, Stopped };

// One attempt in detail: how it ended, the system's error of a failed one,
// and how long it took.
struct ConnectOutcome {
  ConnectResult result = ConnectResult::Failed;
  int error = 0;    // errno of the last failed address (Failed, Refused)
  double ms = 0;    // from the first connect to the outcome
};

// The number of a port given as a number or a service name ("ssh"), looked up
// in the system's list of services without the network; 0 when unknown.
int servicePort(const std::string& port);

// Starts a non-blocking connect to port (a number or a service name) of each
// of host's addresses in turn and waits up to timeoutMs in all for one to be
// established (0 or less: one look without waiting). A host that was not
// resolved gives Unresolved, or Stopped when its lookup was stopped. A stop
// request cuts the wait short.
ConnectResult tcpConnect(const ResolveResult& host, const std::string& port, int timeoutMs,
                         std::stop_token stop = {});

// The same, in detail.
ConnectOutcome connectPort(const ResolveResult& host, const std::string& port, int timeoutMs,
                           std::stop_token stop = {});

// Why a port is down, as a short phrase: "refused", "timed out after N ms",
// "no such host", "network unreachable", "host unreachable", the resolver's
// reason, or the system's text for the error. Empty when it is up.
std::string connectReason(const ConnectOutcome& outcome, const ResolveResult& host,
                          int timeoutMs);

// The same after resolving host with the process's resolver.
ConnectResult tcpConnect(const std::string& host, const std::string& port, int timeoutMs,
                         std::stop_token stop = {});
