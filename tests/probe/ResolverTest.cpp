// The resolver of both probe kinds, against a DNS server of the test's own on
// 127.0.0.x that answers late or never (in a private mount namespace).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "probe/HttpGet.h"
#include "probe/Probes.h"
#include "probe/Resolver.h"
#include "probe/TcpConnect.h"
#include "tests/support/DnsSupport.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono;
using Status = ResolveResult::Status;

namespace {
constexpr int kA = 1;  // DNS record type of an IPv4 address
}  // namespace

TEST(Resolver, AddressesAndPortNumbersNeedNoLookup) {
  Resolver resolver;
  EXPECT_EQ(resolver.resolve("127.0.0.1").addressTexts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolver.resolve("::1").addressTexts(), std::vector<std::string>{"::1"});
  EXPECT_EQ(resolver.resolve("").status, Status::Failed);
  EXPECT_EQ(resolver.threadCount(), 0u);

  // Every form of an address written as text, read without a lookup; a name
  // (or something that only looks like an address) needs one.
  const std::pair<const char*, const char*> addresses[] = {
      {"192.0.2.1", "192.0.2.1"}, {"127.1", "127.0.0.1"},          {"::1", "::1"},
      {"2001:db8::5", "2001:db8::5"}, {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"fe80::1%1", "fe80::1"}};
  for (const auto& [text, address] : addresses) {
    const auto known = resolveWithoutLookup(text);
    ASSERT_TRUE(known && known->resolved()) << text;
    EXPECT_EQ(known->addressTexts(), std::vector<std::string>{address}) << text;
  }
  for (const char* name : {"localhost", "192.0.2.300", "1.2.3.4.5", "::g", "host.example"})
    EXPECT_FALSE(resolveWithoutLookup(name).has_value()) << name;

  EXPECT_EQ(servicePort("8080"), 8080);
  for (const char* bad : {"", "0", "65536", "123456", "nosuchservice-vx", "-1"})
    EXPECT_EQ(servicePort(bad), 0) << bad;
}

// A name that the DNS says does not exist is "no such host" on each port; a
// lookup that runs out of time gives the resolver's reason.
TEST(PortProbeNames, UnknownHostSaysSo) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  dns.denyExistence("nohost.test");
  setHttpLimits({300, 1000});  // the resolver's limit follows the connect limit
  const vxtest::ClosedPort closed;
  WatchList list;
  list.add(makeTcpItem("G", "T", "nohost.test", closed.text() + ",80"));
  list.add(makeTcpItem("G", "T", "silent.test", closed.text()));
  Probes probes(list);
  for (std::size_t i = 0; i < list.size(); ++i) probes.probeTcp(i, WatchItem(list.items()[i]), {});
  const auto items = list.items();
  EXPECT_EQ(items[0].status, "FF");
  EXPECT_EQ(items[0].message, closed.text() + ", 80 no such host");
  ASSERT_EQ(items[0].portResults.size(), 2u);
  EXPECT_LT(items[0].timing.portMs[0], 0) << "nothing was connected";
  EXPECT_EQ(items[1].status, "F");
  EXPECT_NE(items[1].message.find("silent.test took longer than 300 ms"), std::string::npos)
      << items[1].message;
}

TEST(Resolver, OneLookupPerItemAndPassAndLaterAskersJoinIt) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  httpGlobalInit();
  dns.answer("slow.answers.test", milliseconds(300));
  dns.answer("joined.answers.test", milliseconds(500));

  // A port item: the name is looked up once for all of its ports.
  vxtest::TcpListener open;
  const vxtest::ClosedPort closedPort;
  const std::string closed = closedPort.text();
  WatchList list;
  list.add(makeTcpItem("G", "p", "slow.answers.test",
                       open.portText() + "," + closed + "," + open.portText()));
  Probes probes(list);
  probes.probeTcp(0, WatchItem(list.items()[0]), {});
  EXPECT_EQ(list.items()[0].status, "TFT");
  EXPECT_EQ(dns.queries("slow.answers.test", kA), 1);

  // Askers of a name in flight share its lookup.
  std::vector<ResolveResult> results(6);
  {
    std::vector<std::jthread> askers;
    for (auto& r : results)
      askers.emplace_back([&r] { r = Resolver::shared().resolve("joined.answers.test"); });
  }
  for (const auto& r : results) EXPECT_EQ(r.addressTexts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(dns.queries("joined.answers.test", kA), 1);

  // An HTTP request connects to the resolved address under the name it was given.
  vxtest::HttpServer http;
  http.get("/host", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content(rq.get_header_value("Host"), "text/plain");
  });
  http.start();
  const std::string port = std::to_string(http.port());
  std::vector<std::string> lines;
  ASSERT_TRUE(fetchText("http://slow.answers.test:" + port + "/host", lines, ""))
      << lastFetchError();
  EXPECT_EQ(lines, std::vector<std::string>{"slow.answers.test:" + port});
}

TEST(Resolver, AStopEndsTheWaitOfEitherProbeAtOnce) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  httpGlobalInit();
  WatchList list;
  WatchItem item = makeTcpItem("G", "p", "never-tcp.answers.test", "80,443");
  item.status = "TF";
  list.add(item);
  std::stop_source stop;
  std::atomic<int> ended{0};
  bool fetched = true;
  std::string error;
  {
    std::jthread tcp([&] {
      Probes probes(list);
      probes.probeTcp(0, WatchItem(list.items()[0]), stop.get_token());
      ++ended;
    });
    std::jthread http([&] {
      std::vector<std::string> lines;
      fetched = fetchText("http://never-http.answers.test/", lines, "", stop.get_token());
      error = lastFetchError();
      ++ended;
    });
    ASSERT_TRUE(vxtest::waitUntil([&] {
      return dns.queries("never-tcp.answers.test") > 0 &&
             dns.queries("never-http.answers.test") > 0;
    }));
    stop.request_stop();
    // Far less than the lookup's own limit of 5 s.
    EXPECT_TRUE(vxtest::waitUntil([&] { return ended == 2; }, seconds(2)));
  }
  EXPECT_FALSE(fetched);
  EXPECT_EQ(error, "The request for http://never-http.answers.test/ was stopped.");
  EXPECT_EQ(list.items()[0].status, "TF");  // nothing learned, nothing changed
}

TEST(Resolver, ThePoolIsBoundedAndAbandonedLookupsAreDropped) {
  VXTEST_WITH_PRIVATE_RESOLVER(dns);
  constexpr int kNames = 8;
  auto name = [](int i) { return "n" + std::to_string(i) + ".answers.test"; };
  for (int i = 0; i < kNames; ++i) dns.answer(name(i), milliseconds(1500));

  Resolver resolver(2, milliseconds(300));
  std::vector<ResolveResult> results(kNames);
  {
    std::vector<std::jthread> askers;
    for (int i = 0; i < kNames; ++i)
      askers.emplace_back([&, i] { results[i] = resolver.resolve(name(i)); });
  }
  for (const auto& r : results) EXPECT_EQ(r.status, Status::TimedOut) << r.error;
  EXPECT_EQ(resolver.threadCount(), 2u);
  // The two running lookups stay until they end; the queued ones are gone.
  EXPECT_LE(resolver.lookupsInFlight(), 2u);

  // A name whose lookup is still running, past its limit, is not asked again.
  const auto asked = dns.names();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(resolver.resolve(asked[0]).status, Status::TimedOut);
  EXPECT_TRUE(vxtest::waitUntil([&] { return resolver.lookupsInFlight() == 0; }));
  EXPECT_EQ(dns.queries(asked[0], kA), 1);
  EXPECT_LE(dns.names().size(), 2u);
}
