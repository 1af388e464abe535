// One TCP connection attempt for the port probe: a non-blocking connect with a
// bounded wait, closed again without sending data.
#pragma once

#include <stop_token>
#include <string>

#include "core/Resolver.h"

// Stopped: a stop request cut the resolution or the wait short, so the
// outcome is unknown.
enum class ConnectResult { Established, Refused, TimedOut, Unresolved, Failed, Stopped };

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

// The same after resolving host with the process's resolver.
ConnectResult tcpConnect(const std::string& host, const std::string& port, int timeoutMs,
                         std::stop_token stop = {});
