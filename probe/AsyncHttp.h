// HTTP GETs as steps on a ProbeLoop: one libcurl multi handle drives every
// request in flight through the loop's descriptors and timers, no thread per
// request. The name is looked up through an AsyncResolver and handed to
// libcurl; the reply is what fetchReply gives for the same request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "probe/AsyncResolver.h"
#include "probe/HttpGet.h"
#include "probe/ProbeLoop.h"

class AsyncHttp {
 public:
  using Callback = std::function<void(HttpReply)>;
  using RequestId = std::uint64_t;

  // Raises std::runtime_error when the multi handle cannot be made.
  // httpGlobalInit must have run.
  AsyncHttp(ProbeLoop& loop, AsyncResolver& resolver);
  // Ends every request without calling back. Destroy it before the resolver.
  ~AsyncHttp();
  AsyncHttp(const AsyncHttp&) = delete;
  AsyncHttp& operator=(const AsyncHttp&) = delete;

  // GETs url on the given terms; done is called once on the loop's thread,
  // never before get returns.
  RequestId get(const std::string& url, const FetchOptions& options, Callback done);
  // Ends the request now (its connection is closed) and calls its callback
  // with a stopped reply, unless it has been called.
  void cancel(RequestId id);

  std::size_t inFlight() const { return m_requests.size(); }

 private:
  struct Request;
  struct Multi;
  void onResolved(RequestId id, const ResolveResult& resolved);
  void socketAction(int fd, int events);
  void collectDone();
  void finish(RequestId id, HttpReply reply);

  ProbeLoop& m_loop;
  AsyncResolver& m_resolver;
  std::unique_ptr<Multi> m_multi;
  RequestId m_nextId = 1;
  std::unordered_map<RequestId, std::unique_ptr<Request>> m_requests;
  ProbeLoop::TimerId m_timer = 0;  // libcurl's next time-out
  bool m_closing = false;
  bool m_starting = false;  // within the first step of a transfer
};
