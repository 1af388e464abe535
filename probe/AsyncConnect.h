// The port probe's connection attempt as a step on a ProbeLoop: the host is
// looked up through an AsyncResolver, then a non-blocking connect is made to
// each of its addresses in turn, all within one time-out. Any number run at
// once; the outcome is what connectPort gives for the same attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "probe/AsyncResolver.h"
#include "probe/ProbeLoop.h"
#include "probe/TcpConnect.h"

class AsyncConnect {
 public:
  // The outcome, and the lookup it followed (for connectReason).
  using Callback = std::function<void(const ConnectOutcome&, const ResolveResult&)>;
  using AttemptId = std::uint64_t;

  AsyncConnect(ProbeLoop& loop, AsyncResolver& resolver);
  // Closes every socket without calling back. Destroy it before the resolver.
  ~AsyncConnect();
  AsyncConnect(const AsyncConnect&) = delete;
  AsyncConnect& operator=(const AsyncConnect&) = delete;

  // Connects to port (a number or a service name) of host, waiting up to
  // timeoutMs in all from the first connect (0 or less: one look without
  // waiting). done is called once on the loop's thread, never before start
  // returns.
  AttemptId start(const std::string& host, const std::string& port, int timeoutMs, Callback done);
  // The same for a host looked up already (shared: a port item's connects
  // all go to the one host).
  AttemptId start(std::shared_ptr<const ResolveResult> host, const std::string& port,
                  int timeoutMs, Callback done);
  AttemptId start(const ResolveResult& host, const std::string& port, int timeoutMs, Callback done) {
    return start(std::make_shared<const ResolveResult>(host), port, timeoutMs, std::move(done));
  }
  // Closes the attempt's socket and calls its callback with Stopped now,
  // unless it has been called.
  void cancel(AttemptId id);

  std::size_t inFlight() const { return m_attempts.size(); }

 private:
  struct Attempt;
  void connectFrom(AttemptId id, std::size_t next);
  void onReady(AttemptId id);
  void finish(AttemptId id, ConnectResult result, int error);

  ProbeLoop& m_loop;
  AsyncResolver& m_resolver;
  AttemptId m_nextId = 1;
  std::unordered_map<AttemptId, Attempt> m_attempts;
  bool m_closing = false;
};
