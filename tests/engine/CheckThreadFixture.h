// Helpers shared by the probe and check-thread tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "engine/CheckThread.h"
#include "config/ConfigLoader.h"
#include "model/WatchList.h"
#include "tests/support/TestSupport.h"

namespace vxtest {

// Settings for a thread started without a configuration file.
inline Settings checkSettings(int timeoutMs, int checkIntervalMs = 1000) {
  Settings s;
  s.timeout = timeoutMs;
  s.checkInterval = checkIntervalMs;
  return s;
}

// Runs the real thread for a number of passes over the items of `list`,
// then puts the items of its last snapshot in `list`; false when it did not
// end by itself in the waiting time (it is then stopped).
inline bool runPasses(WatchList& list, const Settings& settings, long long passes = 1) {
  CheckThread t;
  t.setMaxPasses(passes);
  t.start(list.items(), settings);
  const bool ended = waitUntil([&] { return t.finished(); });
  t.requestStop();
  t.join();
  list.replace(t.snapshot()->items);
  return ended;
}

inline long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

inline std::string statusAt(const WatchList& list, std::size_t i) {
  const WatchItem* item = list.at(i);
  return item ? item->status : "<none>";
}

// The status of an item as the thread last published it.
inline std::string statusAt(const CheckThread& t, std::size_t i) {
  const BoardSnapshotPtr snapshot = t.snapshot();
  return snapshot && i < snapshot->items.size() ? snapshot->items[i].status : "<none>";
}

// An HTTP server whose documents the test may change between requests.
class DocServer {
 public:
  // Registers a path; call before start.
  void route(const std::string& path, const std::string& body, int status = 200) {
    set(path, body, status);
    m_server.get(path, [this, path](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard<std::mutex> g(m_lock);
      m_agents[path] = rq.get_header_value("User-Agent");
      const auto& d = m_docs[path];
      rs.status = d.second;
      rs.set_content(d.first, "application/json");
    });
  }
  void set(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> g(m_lock);
    m_docs[path] = {body, status};
  }
  std::string agent(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    return m_agents[path];
  }
  void start() { m_server.start(); }
  std::string url(const std::string& path) const { return m_server.url(path); }
  int hits(const std::string& path) const { return m_server.hits(path); }

 private:
  std::mutex m_lock;
  std::map<std::string, std::pair<std::string, int>> m_docs;
  std::map<std::string, std::string> m_agents;
  HttpServer m_server;  // last: stopped before the documents go
};

}  // namespace vxtest
