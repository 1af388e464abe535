// The probe loop and the probes on it: port connects, HTTP requests and name
// lookups side by side on one thread, against listeners, HTTP servers and a
// DNS server of the test's own on 127.0.0.x.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "probe/AsyncConnect.h"
#include "probe/AsyncHttp.h"
#include "probe/AsyncResolver.h"
#include "probe/HttpGet.h"
#include "probe/ProbeLoop.h"
#include "probe/Resolver.h"
#include "probe/TcpConnect.h"
#include "tests/support/DnsSupport.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TlsSupport.h"

using namespace std::chrono;
using Clock = steady_clock;
using Status = ResolveResult::Status;

namespace {
// Turns the loop until done() holds or the time is up; true when it held.
bool turnUntil(ProbeLoop& loop, const std::function<bool()>& done,
               milliseconds limit = seconds(20)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    loop.runOnce(milliseconds(50));
  }
  return true;
}

double msSince(Clock::time_point start) {
  return duration<double, std::milli>(Clock::now() - start).count();
}

// Descriptors this process has open.
// The sockets the process has open. (Only sockets: a sanitizer's symbolizer,
// started when it first needs a name, holds two pipes of its own.)
int openSockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {0};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).substr(0, 7) == "socket:")
      ++n;
  }
  ::closedir(d);
  return n;
}

// The text with each run of digits as "N": libcurl's messages name the
// milliseconds a transfer took.
std::string withoutNumbers(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c < '0' || c > '9')
      out += c;
    else if (out.empty() || out.back() != 'N')
      out += 'N';
  return out;
}

}  // namespace

TEST(ProbeLoop, TimersRunInTheOrderOfTheirTimeNeverEarlyAndCancelledOnesNever) {
  ProbeLoop loop;
  const auto start = Clock::now();
  std::vector<std::pair<int, double>> ran;
  const auto at = [&](int ms) {
    return loop.addTimer(start + milliseconds(ms),
                         [&ran, start, ms] { ran.emplace_back(ms, msSince(start)); });
  };
  at(60);
  at(20);
  const auto cancelled = at(40);
  at(40);
  loop.cancelTimer(cancelled);
  // A timer cancels another due on the same turn; one it adds runs later.
  ProbeLoop::TimerId victim = 0;
  bool added = false;
  loop.addTimer(start + milliseconds(80), [&] {
    loop.cancelTimer(victim);
    loop.defer([&] { added = true; });
  });
  victim = loop.addTimer(start + milliseconds(80), [&] { ran.emplace_back(-1, 0); });
  ASSERT_TRUE(turnUntil(loop, [&] { return added; }));
  ASSERT_EQ(ran.size(), 3u);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].first, std::vector<int>({20, 40, 60})[i]);
    EXPECT_GE(ran[i].second, ran[i].first) << "a timer ran early";
  }
}

TEST(ProbeLoop, ReadyDescriptorsReachTheirHandlersAndAnUnwatchedOneNoLonger) {
  ProbeLoop loop;
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  std::vector<std::string> told;
  // Both are readable on the same turn; whichever runs first unwatches the other.
  ASSERT_TRUE(loop.watch(a[0], ProbeLoop::kRead, [&](unsigned ev) {
    told.push_back("a" + std::to_string(ev));
    loop.unwatch(b[0]);
    loop.unwatch(a[0]);
  }));
  ASSERT_TRUE(loop.watch(b[0], ProbeLoop::kRead, [&](unsigned ev) {
    told.push_back("b" + std::to_string(ev));
    loop.unwatch(a[0]);
    loop.unwatch(b[0]);
  }));
  EXPECT_EQ(loop.runOnce(milliseconds(0)), 0) << "nothing is ready yet";
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  EXPECT_EQ(loop.runOnce(seconds(5)), 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0] == "a1" || told[0] == "b1") << told[0];
  EXPECT_EQ(loop.runOnce(milliseconds(20)), 0);

  // Write interest, changed in place; a hang-up is told as an error.
  ASSERT_TRUE(loop.watch(a[0], ProbeLoop::kWrite,
                         [&](unsigned ev) { told.push_back("w" + std::to_string(ev)); }));
  EXPECT_EQ(loop.runOnce(seconds(5)), 1);
  EXPECT_EQ(told.back(), "w2");
  ASSERT_TRUE(loop.watch(a[0], ProbeLoop::kRead, [&](unsigned ev) {
    told.push_back("r" + std::to_string(ev & ProbeLoop::kError));
  }));
  ::close(a[1]);
  EXPECT_EQ(loop.runOnce(seconds(5)), 1);
  EXPECT_EQ(told.back(), "r4");
  loop.unwatch(a[0]);
  for (int fd : {a[0], b[0], b[1]}) ::close(fd);
}

TEST(ProbeLoop, AWakeOrAStopFromAnotherThreadEndsTheWait) {
  ProbeLoop loop;
  auto start = Clock::now();
  std::jthread waker([&] {
    std::this_thread::sleep_for(milliseconds(50));
    loop.wake();
  });
  loop.runOnce(seconds(30));
  EXPECT_LT(msSince(start), 5000);
  waker.join();

  std::stop_source stop;
  bool timerRan = false;
  loop.addTimer(milliseconds(10), [&] { timerRan = true; });
  start = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  loop.run(stop.get_token());
  EXPECT_TRUE(timerRan);
  EXPECT_LT(msSince(start), 5000);
}

class ProbesOnALoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { httpGlobalInit(); }
  ProbeLoop m_loop;
  AsyncResolver m_resolver{m_loop};
  AsyncConnect m_connect{m_loop, m_resolver};
  AsyncHttp m_http{m_loop, m_resolver};
};

TEST_F(ProbesOnALoop, ConnectsEndAsTheBlockingConnectEnds) {
  vxtest::TcpListener open, silent;
  silent.stopAnswering();
  const vxtest::ClosedPort closed;
  struct Case {
    std::string host, port;
    int timeoutMs;
    ConnectResult expected;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", open.portText(), 1000, ConnectResult::Established},
      {"localhost", open.portText(), 1000, ConnectResult::Established},  // the hosts file
      {"127.0.0.1", open.portText(), 0, ConnectResult::Established},     // one look
      {"127.0.0.1", closed.text(), 1000, ConnectResult::Refused},
      {"::1", closed.text(), 1000, ConnectResult::Refused},
      {"127.0.0.1", silent.portText(), 150, ConnectResult::TimedOut},
      {"127.0.0.1", "no-such-service-vx", 1000, ConnectResult::Unresolved},
      {"", open.portText(), 1000, ConnectResult::Unresolved},
      // Broadcast: refused by the kernel before anything is sent.
      {"127.255.255.255", open.portText(), 1000, ConnectResult::Failed},
  };
  std::vector<std::optional<std::pair<ConnectOutcome, ResolveResult>>> got(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    m_connect.start(
        cases[i].host, cases[i].port, cases[i].timeoutMs,
        [&got, i](const ConnectOutcome& o, const ResolveResult& r) { got[i].emplace(o, r); });
  EXPECT_EQ(m_connect.inFlight(), cases.size());
  ASSERT_TRUE(turnUntil(m_loop, [&] { return m_connect.inFlight() == 0; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.host + " port " + c.port);
    ASSERT_TRUE(got[i]);
    const auto& [outcome, host] = *got[i];
    const ResolveResult blockingHost = Resolver::shared().resolve(c.host);
    const ConnectOutcome blocking = connectPort(blockingHost, c.port, c.timeoutMs);
    EXPECT_EQ(outcome.result, c.expected);
    EXPECT_EQ(outcome.result, blocking.result);
    EXPECT_EQ(outcome.error, blocking.error);
    EXPECT_EQ(host.addressTexts(), blockingHost.addressTexts());
    EXPECT_EQ(connectReason(outcome, host, c.timeoutMs),
              connectReason(blocking, blockingHost, c.timeoutMs));
    if (c.expected == ConnectResult::TimedOut) {
      EXPECT_GE(outcome.ms, c.timeoutMs);
    }
  }
  EXPECT_EQ(connectReason(got[5]->first, got[5]->second, 150), "timed out after 150 ms");
  EXPECT_EQ(connectReason(got[8]->first, got[8]->second, 1000), "network unreachable");

  // Addresses in turn: a refused one, then the one that listens; and the
  // error of the last when none does.
  ResolveResult both = Resolver::shared().resolve("::1");
  both.addresses.push_back(Resolver::shared().resolve("127.0.0.1").addresses.at(0));
  std::optional<ConnectOutcome> second, none;
  m_connect.start(both, open.portText(), 1000,
                  [&](const ConnectOutcome& o, const ResolveResult&) { second = o; });
  m_connect.start(both, closed.text(), 1000,
                  [&](const ConnectOutcome& o, const ResolveResult&) { none = o; });
  ASSERT_TRUE(turnUntil(m_loop, [&] { return second && none; }));
  EXPECT_EQ(second->result, ConnectResult::Established);
  EXPECT_EQ(none->result, ConnectResult::Refused);
  EXPECT_EQ(none->error, ECONNREFUSED);
  EXPECT_EQ(connectPort(both, closed.text(), 1000).result, ConnectResult::Refused);
}

// Twenty ports that never answer and five HTTP servers that never reply do
// not hold back an open port probed after them; cancelling closes their
// sockets at once.
TEST_F(ProbesOnALoop, OneHungTargetDelaysNoOtherAndCancelClosesAtOnce) {
  std::vector<std::unique_ptr<vxtest::TcpListener>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<vxtest::TcpListener>());
    silent.back()->stopAnswering();
  }
  std::vector<std::unique_ptr<vxtest::HttpServer>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<vxtest::HttpServer>());
    stalled.back()->stall("/");
    stalled.back()->start();
  }
  vxtest::TcpListener open;
  const int before = openSockets();

  std::vector<AsyncConnect::AttemptId> hung;
  std::vector<ConnectResult> hungResults;
  for (const auto& l : silent)
    hung.push_back(m_connect.start(
        "127.0.0.1", l->portText(), 10000,
        [&](const ConnectOutcome& o, const ResolveResult&) { hungResults.push_back(o.result); }));
  std::vector<AsyncHttp::RequestId> requests;
  std::vector<HttpReply> replies;
  for (const auto& s : stalled)
    requests.push_back(
        m_http.get(s->url("/"), FetchOptions{}, [&](HttpReply r) { replies.push_back(r); }));
  // Every request has reached its server before the open port is probed.
  ASSERT_TRUE(turnUntil(m_loop, [&] {
    for (const auto& s : stalled)
      if (s->hits("/") == 0) return false;
    return true;
  }));

  const auto start = Clock::now();
  std::optional<ConnectOutcome> openResult;
  double openMs = -1;
  m_connect.start("127.0.0.1", open.portText(), 10000,
                  [&](const ConnectOutcome& o, const ResolveResult&) {
                    openResult = o;
                    openMs = msSince(start);
                  });
  ASSERT_TRUE(turnUntil(m_loop, [&] { return openResult.has_value(); }));
  EXPECT_EQ(openResult->result, ConnectResult::Established);
  EXPECT_LT(openMs, 1000) << "far less than the hung targets' limits of 5 and 10 s";
  EXPECT_EQ(m_connect.inFlight(), 20u);
  EXPECT_EQ(m_http.inFlight(), 5u);
  EXPECT_TRUE(hungResults.empty());
  EXPECT_TRUE(replies.empty());
  EXPECT_GE(openSockets(), before + 25);

  for (const auto id : hung) m_connect.cancel(id);
  for (const auto id : requests) m_http.cancel(id);
  // Without another turn of the loop. (The stalled servers run in this
  // process: each still holds its side of the connection.)
  EXPECT_EQ(openSockets(), before + 5);
  EXPECT_EQ(hungResults, std::vector<ConnectResult>(20, ConnectResult::Stopped));
  ASSERT_EQ(replies.size(), 5u);
  for (const auto& r : replies) {
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.reason, "the request was stopped");
  }
  EXPECT_EQ(m_connect.inFlight() + m_http.inFlight(), 0u);
  m_loop.runOnce(milliseconds(20));
  EXPECT_EQ(hungResults.size(), 20u) << "no callback runs twice";
}

TEST_F(ProbesOnALoop, RepliesAreWhatTheBlockingRequestGives) {
  const vxtest::ShortHttpLimits limits({2000, 2500});
  vxtest::HttpServer server, greedy;
  server.serve("/ok", "fine", 200, "text/plain");
  server.serve("/missing", "gone", 404, "text/plain");
  server.serve("/broken", "oops", 500, "text/plain");
  server.get("/moved", [](const httplib::Request&, httplib::Response& rs) {
    rs.status = 302;
    rs.set_header("Location", "/ok");
  });
  greedy.endless("/endless");
  greedy.stall("/stall");
  server.start();
  greedy.start();
  const vxtest::TempDir dir;
  const vxtest::TestCa ca(dir.path());
  const auto leaf = ca.issue("good", "localhost", -86400, 30 * 86400);
  const auto expired = ca.issue("old", "localhost", -2 * 86400, -86400);
  vxtest::TlsServer tls(leaf), oldTls(expired);
  vxtest::serveShop(tls);
  vxtest::serveShop(oldTls);
  tls.start();
  oldTls.start();
  const vxtest::ClosedPort closed;

  FetchOptions plain, capped, strict, trusted;
  capped.cutAtCap = true;
  strict.successOnly = true;
  trusted.caFile = ca.caFile();
  struct Case {
    std::string url;
    FetchOptions options;
  };
  const std::string local = "http://localhost:" + std::to_string(server.port());
  const std::vector<Case> cases{
      {server.url("/ok"), plain},      {local + "/missing", plain},  // a name, looked up
      {server.url("/broken"), strict}, {server.url("/moved"), plain},
      {greedy.url("/endless"), plain}, {greedy.url("/endless"), capped},
      {greedy.url("/stall"), plain},   {"http://127.0.0.1:" + closed.text() + "/", plain},
      {"http://[::1/", plain},         {"ftp://127.0.0.1/", plain},
      {tls.url("/alive"), trusted},    {oldTls.url("/alive"), trusted},
  };
  std::vector<std::optional<HttpReply>> got(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    m_http.get(cases[i].url, cases[i].options, [&got, i](HttpReply r) { got[i] = std::move(r); });
  ASSERT_TRUE(turnUntil(m_loop, [&] { return m_http.inFlight() == 0; }));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    ASSERT_TRUE(got[i]);
    const HttpReply& r = *got[i];
    const HttpReply b = fetchReply(cases[i].url, cases[i].options);
    EXPECT_EQ(r.complete, b.complete);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(r.body.size(), b.body.size());
    EXPECT_TRUE(r.body == b.body);
    EXPECT_EQ(withoutNumbers(r.error), withoutNumbers(b.error));
    EXPECT_EQ(withoutNumbers(r.reason), withoutNumbers(b.reason));
    EXPECT_EQ(withoutNumbers(r.cause), withoutNumbers(b.cause));
    EXPECT_EQ(r.truncated, b.truncated);
    EXPECT_EQ(r.location, b.location);
    EXPECT_EQ(r.finalUrl, b.finalUrl);
    EXPECT_EQ(r.certNotAfter, b.certNotAfter);
    EXPECT_EQ(r.times.connectMs >= 0, b.times.connectMs >= 0);
    EXPECT_EQ(r.times.firstByteMs >= 0, b.times.firstByteMs >= 0);
    EXPECT_EQ(r.times.totalMs >= 0, b.times.totalMs >= 0);
  }
  // What the cases are about, beside agreeing.
  EXPECT_EQ(got[0]->body, "fine");
  EXPECT_EQ(got[1]->status, 404);
  EXPECT_EQ(got[2]->reason, "HTTP 500");
  EXPECT_EQ(got[3]->location, server.url("/ok"));
  EXPECT_EQ(got[4]->reason, "the reply is larger than 8 MiB");
  EXPECT_TRUE(got[5]->complete && got[5]->truncated);
  EXPECT_EQ(got[5]->body.size(), kHttpMaxBodyBytes);
  EXPECT_EQ(got[6]->cause, "timed out after 2.5 s");
  EXPECT_FALSE(got[7]->complete);
  EXPECT_EQ(got[8]->reason, "the address is no valid URL");
  EXPECT_FALSE(got[9]->complete);
  EXPECT_EQ(got[10]->certNotAfter, leaf.notAfter);
  EXPECT_EQ(got[11]->cause, "TLS: certificate has expired");
}

// A DNS server that never answers costs its askers the resolver's limit and
// nobody else anything; askers of one name share one lookup.
TEST(AsyncResolver, ASilentServerTimesOutAtTheLimitWithoutHoldingOtherLookups) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  dns.answer("fast.answers.test", milliseconds(50));
  dns.denyExistence("nohost.test");
  ProbeLoop loop;
  AsyncResolver resolver(loop, milliseconds(400));
  // The process's resolver: its lookup of the silent name is left behind
  // when the child process ends, not waited for.
  Resolver& blocking = Resolver::shared();
  blocking.setLimit(milliseconds(400));

  const std::vector<std::string> names{
      "silent.test", "silent.test", "fast.answers.test", "nohost.test", "localhost", "::1", ""};
  std::vector<std::optional<ResolveResult>> got(names.size());
  std::vector<double> ms(names.size(), -1);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < names.size(); ++i)
    resolver.resolve(names[i], [&, i](const ResolveResult& r) {
      got[i] = r;
      ms[i] = msSince(start);
    });
  EXPECT_EQ(resolver.lookupsInFlight(), 4u);  // silent, fast, nohost, localhost
  ASSERT_TRUE(turnUntil(loop, [&] {
    for (const auto& g : got)
      if (!g) return false;
    return true;
  }));
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const ResolveResult b = blocking.resolve(names[i]);
    EXPECT_EQ(got[i]->status, b.status);
    EXPECT_EQ(got[i]->addressTexts(), b.addressTexts());
    EXPECT_EQ(got[i]->error, b.error);
    EXPECT_EQ(got[i]->noSuchHost, b.noSuchHost);
  }
  EXPECT_EQ(got[0]->status, Status::TimedOut);
  EXPECT_EQ(got[0]->error, "the lookup of silent.test took longer than 400 ms");
  EXPECT_GE(ms[0], 400);
  EXPECT_LT(ms[0], 3000);
  EXPECT_EQ(got[2]->addressTexts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_LT(ms[2], 350) << "the answered name did not wait for the silent one";
  EXPECT_TRUE(got[3]->noSuchHost);
  EXPECT_EQ(dns.queries("silent.test", 1), 2) << "one lookup (the async and the blocking one)";
  EXPECT_EQ(dns.queries("localhost"), 0) << "the hosts file answers";
}

// A cancelled asker is told at once and the others of its name keep waiting;
// probes of names cancelled during their lookup end at once.
TEST(AsyncResolver, CancellingOneAskerEndsNoOtherAndProbesUseTheLookup) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  httpGlobalInit();
  dns.answer("slow.answers.test", milliseconds(200));
  ProbeLoop loop;
  AsyncResolver resolver(loop);
  AsyncConnect connect(loop, resolver);
  AsyncHttp http(loop, resolver);

  std::vector<std::optional<ResolveResult>> got(3);
  std::vector<AsyncResolver::RequestId> ids;
  for (std::size_t i = 0; i < got.size(); ++i)
    ids.push_back(
        resolver.resolve("slow.answers.test", [&got, i](const ResolveResult& r) { got[i] = r; }));
  resolver.cancel(ids[1]);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->status, Status::Stopped);
  EXPECT_EQ(got[1]->error, "the lookup of slow.answers.test was stopped");

  // A port probe and a request by name, through the same lookup.
  vxtest::TcpListener open;
  vxtest::HttpServer server;
  server.get("/host", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content(rq.get_header_value("Host"), "text/plain");
  });
  server.start();
  std::optional<ConnectOutcome> connected;
  connect.start("slow.answers.test", open.portText(), 1000,
                [&](const ConnectOutcome& o, const ResolveResult&) { connected = o; });
  std::optional<HttpReply> reply;
  const std::string port = std::to_string(server.port());
  http.get("http://slow.answers.test:" + port + "/host", FetchOptions{},
           [&](HttpReply r) { reply = std::move(r); });

  // Probes of a name that is never answered, cancelled while it is looked up.
  std::optional<ConnectOutcome> stoppedConnect;
  const auto attempt =
      connect.start("never.test", open.portText(), 1000,
                    [&](const ConnectOutcome& o, const ResolveResult&) { stoppedConnect = o; });
  std::optional<HttpReply> stoppedReply;
  const auto request = http.get("http://never.test/", FetchOptions{},
                                [&](HttpReply r) { stoppedReply = std::move(r); });
  ASSERT_TRUE(turnUntil(loop, [&] { return dns.queries("never.test") > 0; }));
  connect.cancel(attempt);
  http.cancel(request);
  ASSERT_TRUE(stoppedConnect && stoppedReply);
  EXPECT_EQ(stoppedConnect->result, ConnectResult::Stopped);
  EXPECT_EQ(stoppedReply->error, "The request for http://never.test/ was stopped.");

  ASSERT_TRUE(turnUntil(loop, [&] { return got[0] && got[2] && connected && reply; }));
  EXPECT_EQ(got[0]->addressTexts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(got[2]->addressTexts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(connected->result, ConnectResult::Established);
  ASSERT_TRUE(reply->complete) << reply->error;
  EXPECT_EQ(reply->body, "slow.answers.test:" + port);
  EXPECT_EQ(dns.queries("slow.answers.test", 1), 1);
}
