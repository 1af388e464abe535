// An HTTP route that accepts each request and holds it, answering nothing,
// until the test releases it; then it answers 200 with an "OK" document at once.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/TestSupport.h"

namespace vxtest {

class HeldRoute {
 public:
  // Before server.start().
  HeldRoute(HttpServer& server, const std::string& path) : m_state(std::make_shared<State>()) {
    server.get(path, [state = m_state](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(state->lock);
      ++state->held;
      state->cond.wait(lock, [&] { return state->released; });
      res.set_content(R"({"status":"OK","message":"fine"})", "application/json");
    });
  }
  ~HeldRoute() { release(); }
  HeldRoute(const HeldRoute&) = delete;
  HeldRoute& operator=(const HeldRoute&) = delete;

  void release() {
    {
      std::lock_guard<std::mutex> guard(m_state->lock);
      m_state->released = true;
    }
    m_state->cond.notify_all();
  }
  // Requests that arrived so far.
  int held() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->held;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cond;
    bool released = false;
    int held = 0;
  };
  std::shared_ptr<State> m_state;
};

}  // namespace vxtest
