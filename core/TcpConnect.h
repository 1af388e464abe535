// One TCP connection attempt for the port probe: a non-blocking connect with a
// bounded wait, closed again without sending data.
#pragma once

#include <stop_token>
#include <string>

// Stopped: a stop request cut the resolution or the wait short, so the
// outcome is unknown.
enum class ConnectResult { Established, Refused, TimedOut, Unresolved, Failed, Stopped };

// Resolves host and port (a number or a service name), starts a non-blocking
// connect to each address in turn and waits up to timeoutMs in all for one to
// be established (0 or less: one look without waiting). A stop request cuts
// both the resolution of a host name and the wait short.
ConnectResult tcpConnect(const std::string& host, const std::string& port, int timeoutMs,
                         std::stop_token stop = {});
