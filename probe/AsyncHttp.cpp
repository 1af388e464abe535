#include "probe/AsyncHttp.h"

#include <curl/curl.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "probe/HttpTransfer.h"

struct AsyncHttp::Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

struct AsyncHttp::Request {
  Request(const std::string& url, const FetchOptions& options) : transfer(url, options) {}
  HttpTransfer transfer;
  Callback done;
  AsyncResolver::RequestId lookup = 0;  // while the name is looked up
  ProbeLoop::TimerId answer = 0;        // a failure known before the transfer
  bool transferring = false;            // in the multi handle
};

AsyncHttp::AsyncHttp(ProbeLoop& loop, AsyncResolver& resolver)
    : m_loop(loop), m_resolver(resolver), m_multi(std::make_unique<Multi>()) {
  CURLM* multi = m_multi->handle;
  if (!multi) throw std::runtime_error("the HTTP client could not be created");
  // libcurl says which sockets wait for what; the loop watches them.
  const curl_socket_callback onSocket = [](CURL*, curl_socket_t fd, int what, void* user,
                                           void*) -> int {
    auto* self = static_cast<AsyncHttp*>(user);
    if (what == CURL_POLL_REMOVE) {
      // libcurl closes the socket next (connections are never kept), which
      // takes it out of the kernel's set; should an event come first, the
      // watch ends then.
      self->m_loop.rehandle(fd, [self, fd](unsigned) { self->m_loop.unwatch(fd); });
      return 0;
    }
    const unsigned interest = (what & CURL_POLL_IN ? ProbeLoop::kRead : 0) |
                              (what & CURL_POLL_OUT ? ProbeLoop::kWrite : 0);
    self->m_loop.watch(fd, interest, [self, fd](unsigned events) {
      int mask = 0;
      if (events & ProbeLoop::kRead) mask |= CURL_CSELECT_IN;
      if (events & ProbeLoop::kWrite) mask |= CURL_CSELECT_OUT;
      if (events & ProbeLoop::kError) mask |= CURL_CSELECT_ERR;
      self->socketAction(fd, mask);
    });
    return 0;
  };
  // libcurl's one time-out for all of its transfers; it is served on the
  // loop's next turn, never from within libcurl.
  const curl_multi_timer_callback onTimer = [](CURLM*, long ms, void* user) -> int {
    auto* self = static_cast<AsyncHttp*>(user);
    self->m_loop.cancelTimer(self->m_timer);
    self->m_timer = 0;
    if (ms >= 0)
      self->m_timer = self->m_loop.addTimer(std::chrono::milliseconds(ms), [self] {
        self->m_timer = 0;
        self->socketAction(CURL_SOCKET_TIMEOUT, 0);
      });
    return 0;
  };
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

AsyncHttp::~AsyncHttp() {
  m_closing = true;
  while (!m_requests.empty()) cancel(m_requests.begin()->first);
  m_multi.reset();
  m_loop.cancelTimer(m_timer);
}

AsyncHttp::RequestId AsyncHttp::get(const std::string& url, const FetchOptions& options,
                                    Callback done) {
  const RequestId id = m_nextId++;
  auto request = std::make_unique<Request>(url, options);
  request->done = std::move(done);
  Request& r = *request;
  m_requests.emplace(id, std::move(request));
  if (!r.transfer.parse()) {
    r.answer = m_loop.defer([this, id] {
      const auto it = m_requests.find(id);
      it->second->answer = 0;
      finish(id, it->second->transfer.failure());
    });
  } else if (!r.transfer.hostToResolve().empty()) {
    r.lookup =
        m_resolver.resolve(r.transfer.hostToResolve(), [this, id](const ResolveResult& resolved) {
          Request& waiting = *m_requests.at(id);
          if (waiting.lookup == 0) return;  // cancelled
          waiting.lookup = 0;
          onResolved(id, resolved);
        });
  } else {
    onResolved(id, ResolveResult{});
  }
  return id;
}

void AsyncHttp::onResolved(RequestId id, const ResolveResult& resolved) {
  Request& r = *m_requests.at(id);
  const bool looked = !r.transfer.hostToResolve().empty();
  if (!r.transfer.prepare(looked ? &resolved : nullptr)) {
    // Told on a turn of its own: this may run within get.
    r.answer = m_loop.defer([this, id] {
      const auto it = m_requests.find(id);
      it->second->answer = 0;
      finish(id, it->second->transfer.failure());
    });
    return;
  }
  CURL* easy = r.transfer.easy();
  // Each request makes its own connection and closes it at its end, as the
  // blocking request does with a multi handle of its own: a connection kept
  // for later would hide a server that accepts no new ones.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  // The loop forgets a socket as libcurl closes it.
  const curl_closesocket_callback onClose = [](void* user, curl_socket_t fd) -> int {
    static_cast<AsyncHttp*>(user)->m_loop.forgetBeforeClose(fd);
    return ::close(fd);
  };
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  // libcurl asks for its time-out at once; the transfer starts on that turn.
  if (curl_multi_add_handle(m_multi->handle, easy) != CURLM_OK) {
    r.answer = m_loop.defer([this, id, url = r.transfer.failure().finalUrl] {
      m_requests.at(id)->answer = 0;
      finish(id, failedReply(url, "The HTTP client could not be created.",
                             "the HTTP client could not be created"));
    });
    return;
  }
  r.transferring = true;
  // The transfer starts now rather than on the loop's next turn; an outcome
  // it reaches at once is told on that turn, never within get.
  m_starting = true;
  socketAction(CURL_SOCKET_TIMEOUT, 0);
  m_starting = false;
}

void AsyncHttp::socketAction(int fd, int events) {
  int running = 0;
  curl_multi_socket_action(m_multi->handle, fd, events, &running);
  collectDone();
}

void AsyncHttp::collectDone() {
  std::vector<std::pair<RequestId, CURLcode>> done;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_multi->handle, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    done.emplace_back(static_cast<RequestId>(reinterpret_cast<std::uintptr_t>(priv)),
                      msg->data.result);
  }
  for (const auto& [id, result] : done) {
    const auto it = m_requests.find(id);
    if (it == m_requests.end()) continue;
    Request& r = *it->second;
    curl_multi_remove_handle(m_multi->handle, r.transfer.easy());
    r.transferring = false;
    finish(id, r.transfer.finish(result, false));
  }
}

void AsyncHttp::finish(RequestId id, HttpReply reply) {
  const auto it = m_requests.find(id);
  if (it == m_requests.end()) return;
  if (m_starting) {
    Request& r = *it->second;
    if (r.transferring) curl_multi_remove_handle(m_multi->handle, r.transfer.easy());
    r.transferring = false;
    r.answer = m_loop.defer([this, id, told = std::make_shared<HttpReply>(std::move(reply))] {
      m_requests.at(id)->answer = 0;
      finish(id, std::move(*told));
    });
    return;
  }
  std::unique_ptr<Request> r = std::move(it->second);
  m_requests.erase(it);
  m_loop.cancelTimer(r->answer);
  // Removing the handle closes its connection (never kept for reuse).
  if (r->transferring) curl_multi_remove_handle(m_multi->handle, r->transfer.easy());
  if (!m_closing && r->done) r->done(std::move(reply));
}

void AsyncHttp::cancel(RequestId id) {
  const auto it = m_requests.find(id);
  if (it == m_requests.end()) return;
  if (const AsyncResolver::RequestId lookup = it->second->lookup) {
    it->second->lookup = 0;  // its Stopped is not waited for
    m_resolver.cancel(lookup);
  }
  finish(id, it->second->transfer.stopped());
}
