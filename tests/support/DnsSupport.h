// A DNS server of the test's own on a loopback address, and a resolver
// configuration that names it, in a private mount namespace: made-up names
// are asked of this server only, and traffic stays on this machine.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vxtest {

// A DNS server on UDP port 53 of the first free address 127.0.0.53,
// 127.0.0.54, ... It never answers, except for names given to answer(),
// which get the A record 127.0.0.1 (and no AAAA record) after a delay.
class LoopbackDnsServer {
 public:
  LoopbackDnsServer();  // raises std::runtime_error when no address can be bound
  ~LoopbackDnsServer();
  const std::string& address() const { return m_address; }

  void answer(const std::string& name, std::chrono::milliseconds delay);
  // Answers at once that the name does not exist.
  void denyExistence(const std::string& name);
  // Queries received for name (any case) of the given type (1: A, 28: AAAA; 0: any).
  int queries(const std::string& name, int type = 0) const;
  // Names asked for so far.
  std::vector<std::string> names() const;

 private:
  void serve();
  int m_fd = -1;
  std::string m_address;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_lock;
  std::map<std::string, std::chrono::milliseconds> m_answers;
  std::set<std::string> m_unknown;
  std::map<std::pair<std::string, int>, int> m_queries;
  std::thread m_thread;
};

// Moves the calling process into a mount namespace of its own in which
// /etc/resolv.conf names `nameserver` only (default options: 5 s per try, two
// tries), /etc/hosts knows localhost only and host names are looked up in
// files, then DNS. Call it before any other thread is started. Files are
// written below `folder`. Returns "" on success, or why it could not be done.
std::string enterPrivateResolver(const std::string& folder, const std::string& nameserver);

// For a test that needs its own resolver configuration. In the test process,
// runs the current test again in a child process and reports its outcome; in
// that child, enters a private resolver configuration served by a
// LoopbackDnsServer and hands the server over.
struct PrivateResolverRun {
  bool inChild = false;
  std::unique_ptr<LoopbackDnsServer> dns;  // in the child
  std::string skipReason;                  // in the test process: why the child could not run
  bool passed = false;                     // in the test process
  std::string output;                      // the child's output
};
PrivateResolverRun runInPrivateResolver();

}  // namespace vxtest

// At the start of a test body: in the test process, runs the test in a child
// with a private resolver configuration and passes, fails or skips with it;
// in the child, declares `dns`, the LoopbackDnsServer that resolver asks.
#define VXTEST_WITH_PRIVATE_RESOLVER(dns)                                                         \
  auto dns##Run = ::vxtest::runInPrivateResolver();                                               \
  if (!dns##Run.inChild) {                                                                        \
    if (!dns##Run.skipReason.empty()) GTEST_SKIP() << dns##Run.skipReason;                        \
    ASSERT_TRUE(dns##Run.passed) << "the test failed in its child process:\n" << dns##Run.output; \
    return;                                                                                       \
  }                                                                                               \
  ::vxtest::LoopbackDnsServer& dns = *dns##Run.dns
