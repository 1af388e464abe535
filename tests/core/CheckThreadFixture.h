// Helpers shared by the probe and check-thread tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/UnitLibCheckThread.h"
#include "core/UnitLibUtils.h"
#include "core/UnitLoadConfig.h"
#include "tests/support/TestSupport.h"

namespace vxtest {

// Puts the globals the check thread reads back to their start values.
struct TCheckGlobals {
  TCheckGlobals() { Reset(); }
  ~TCheckGlobals() {
    Reset();
    ServiceList.reset();
  }
  static void Reset() {
    LoopCounter = 0;
    DiagnosticMode = false;
    DelayAbort = false;
    OptionCheckInterval = 1000;
    SetConfigFileOverride("");
  }
};

// Runs the real thread for a number of passes over `list` and joins it.
inline void RunPasses(TServiceList& list, int timeoutMs, long long passes = 1) {
  TCheckThread t;
  t.SetMaxPasses(passes);
  t.Init(&list, timeoutMs, nullptr);
  t.Join();
}

inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline long long MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// An HTTP server whose documents the test may change between requests.
class TDocServer {
 public:
  TDocServer() = default;
  // Registers a path; call before Start.
  void Route(const std::string& path, const std::string& body, int status = 200) {
    Set(path, body, status);
    FServer.get(path, [this, path](const httplib::Request& rq, httplib::Response& rs) {
      std::lock_guard<std::mutex> g(FLock);
      FAgents[path] = rq.get_header_value("User-Agent");
      const auto& d = FDocs[path];
      rs.status = d.second;
      rs.set_content(d.first, "application/json");
    });
  }
  void Set(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> g(FLock);
    FDocs[path] = {body, status};
  }
  std::string Agent(const std::string& path) {
    std::lock_guard<std::mutex> g(FLock);
    return FAgents[path];
  }
  HttpServer& Server() { return FServer; }
  void Start() { FServer.start(); }
  std::string Url(const std::string& path) const { return FServer.url(path); }
  int Hits(const std::string& path) const { return FServer.hits(path); }

 private:
  std::mutex FLock;
  std::map<std::string, std::pair<std::string, int>> FDocs;
  std::map<std::string, std::string> FAgents;
  HttpServer FServer;  // last: stopped before the documents go
};

}  // namespace vxtest
