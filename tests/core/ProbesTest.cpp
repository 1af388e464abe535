// The three probes, each run by the real check thread for one pass against
// listeners and HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>

#include "tests/core/CheckThreadFixture.h"

using namespace vxtest;

namespace {

// The status is overridden only when one is given; otherwise the item keeps what makeTcpItem set.
WatchItem portItem(const std::string& host, const std::string& ports,
                   const std::string& status = "") {
  WatchItem item = makeTcpItem("G", "Ports", host, ports);
  if (!status.empty()) item.status = status;
  return item;
}

// A service name from the system's list whose port is free here, with a
// listener on it; null when none can be bound.
std::unique_ptr<TcpListener> listenOnNamedService(std::string& name) {
  // Walks the system's service list, taking the first TCP entry on a port of 1024 or above that a
  // TcpListener can bind. A failed bind throws, so the next entry is tried. s_port is in network
  // byte order, hence ntohs.
  setservent(1);
  std::unique_ptr<TcpListener> l;
  while (servent* s = getservent()) {
    const int port = ntohs(static_cast<uint16_t>(s->s_port));
    if (std::string(s->s_proto) != "tcp" || port < 1024) continue;
    try {
      l = std::make_unique<TcpListener>(port);
      name = s->s_name;
      break;
    } catch (const std::exception&) {
    }
  }
  endservent();
  return l;
}

// Gives each test one listening port and one closed port, as text for port lists.
class PortProbe : public ::testing::Test {
 protected:
  TcpListener m_open;
  std::string m_openPort = m_open.portText();
  std::string m_closedPort = std::to_string(closedPort());
};

TEST_F(PortProbe, WritesOneCharacterPerEntryAndSkipsEmptyOnes) {
  struct Case {
    std::string host, ports, before, after;
  };
  const std::string o = m_openPort, c = m_closedPort;
  // Each port entry writes one status letter in order: with o,c and "FT" the result is "TF". Empty
  // entries keep their letter, so ",c," on "TTT" gives "TFT". An unknown service name counts as
  // down, and an unresolvable host makes every entry F.
  const Case cases[] = {
      {"127.0.0.1", o + "," + c, "FT", "TF"},
      {"localhost", c + "," + o, "TF", "FT"},  // a name, resolved at the probe
      {"127.0.0.1", o + ",," + c, "FFF", "TFF"},
      {"127.0.0.1", "," + c + ",", "TTT", "TFT"},  // empty entries keep their value
      {"127.0.0.1", "nosuchservice-vx," + o, "TF", "FT"},
      {"nosuch-host.invalid", o + "," + c, "TT", "FF"},
  };
  WatchList list;
  for (const auto& k : cases) list.add(portItem(k.host, k.ports, k.before));
  ASSERT_TRUE(runPasses(list, checkSettings(1000)));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(statusAt(list, i), cases[i].after) << cases[i].host << ":" << cases[i].ports;
}

TEST_F(PortProbe, ServiceNamesAreResolved) {
  std::string name;
  auto l = listenOnNamedService(name);
  if (!l) GTEST_SKIP() << "no named service port can be bound here";
  WatchList list;
  list.add(portItem("127.0.0.1", name + "," + m_closedPort, "FT"));
  ASSERT_TRUE(runPasses(list, checkSettings(1000)));
  EXPECT_EQ(statusAt(list, 0), "TF") << name;
}

// The silent listener never completes a connect, so the pass must last at least the 300 ms
// time-out before marking it F.
TEST_F(PortProbe, PortThatNeverAnswersIsDownAfterTheTimeOut) {
  TcpListener silent;
  silent.stopAnswering();
  WatchList list;
  list.add(portItem("127.0.0.1", silent.portText() + "," + m_openPort, "TF"));
  const auto t0 = std::chrono::steady_clock::now();
  // The pass ends: the time-out, not the system's connect limit, ends the wait.
  ASSERT_TRUE(runPasses(list, checkSettings(300)));
  EXPECT_GE(msSince(t0), 300);  // it really waited
  EXPECT_EQ(statusAt(list, 0), "FT");
}

// Runs CheckThread directly for one pass so connectTimeout() can be read afterwards. Zero and
// negative settings become Probes::kDefaultConnectTimeout, and the silent port takes at least that
// long.
TEST_F(PortProbe, TimeOutOfZeroOrLessWaitsTheDefault) {
  TcpListener silent;
  silent.stopAnswering();
  for (int timeout : {0, -1, -100}) {
    WatchList list;
    list.add(portItem("127.0.0.1", m_openPort + "," + silent.portText(), "FT"));
    CheckThread t;
    t.setMaxPasses(1);
    const auto t0 = std::chrono::steady_clock::now();
    t.start(list, checkSettings(timeout), nullptr);
    ASSERT_TRUE(waitUntil([&] { return t.finished(); })) << timeout;
    t.join();
    EXPECT_GE(msSince(t0), Probes::kDefaultConnectTimeout) << timeout;
    EXPECT_EQ(t.connectTimeout(), Probes::kDefaultConnectTimeout);
    EXPECT_EQ(statusAt(list, 0), "TF") << timeout;
  }
}

class HttpAliveProbe : public ::testing::Test {
 protected:
  DocServer m_http;
};

TEST_F(HttpAliveProbe, ReadsStatusAndMessage) {
  struct Case {
    std::string path, body;
    int code;
    std::string after, message;
  };
  // Status is T only when a top-level object's "status" equals "OK" exactly, so "ok", an array or
  // a bare string give F. A 404 body is still read, text after the first JSON value is ignored,
  // and a numeric message becomes "42". A JSON reply without a message clears it to "", while a
  // reply with no JSON keeps both status and message.
  const Case cases[] = {
      {"/ok", R"({"status":"OK","message":"all fine"})", 200, "T", "all fine"},
      {"/lower", R"({"status":"ok"})", 200, "F", ""},
      {"/array", R"([{"status":"OK"}])", 200, "F", ""},
      {"/plain", R"("OK")", 200, "F", ""},
      {"/404", R"({"status":"OK","message":"served anyway"})", 404, "T", "served anyway"},
      {"/trailing", "{\"status\":\"OK\",\"message\":\"first\"}\n<html>more</html>", 200, "T",
       "first"},
      {"/number", R"({"status":"OK","message":42})", 200, "T", "42"},
      {"/down", R"({"status":"FAILED","message":"disk full","other":1})", 200, "F", "disk full"},
      // No JSON at all: an error, status and message stay.
      {"/html", "<html>busy</html>", 200, "T", "old"},
      {"/empty", "", 200, "T", "old"},
  };
  for (const auto& k : cases) m_http.route(k.path, k.body, k.code);
  m_http.start();
  WatchList list;
  for (const auto& k : cases) {
    WatchItem item = makeHttpAliveItem("G", k.path, m_http.url(k.path));
    item.message = "old";
    list.add(std::move(item));
  }
  ASSERT_TRUE(runPasses(list, checkSettings(200)));
  const auto snap = list.snapshot();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(snap[i].status, cases[i].after) << cases[i].path;
    EXPECT_EQ(snap[i].message, cases[i].message) << cases[i].path;
  }
  // The probe's requests carry Probes::kUserAgent.
  EXPECT_EQ(m_http.agent("/ok"), Probes::kUserAgent);
}

TEST_F(HttpAliveProbe, EndpointWithoutReplyIsDownAndKeepsItsMessage) {
  WatchList list;
  WatchItem item =
      makeHttpAliveItem("G", "gone", "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  item.message = "last words";
  list.add(std::move(item));
  ASSERT_TRUE(runPasses(list, checkSettings(200)));
  EXPECT_EQ(statusAt(list, 0), "F");
  EXPECT_EQ(list.at(0)->message, "last words");
}

// Sensor-list documents with n sensors: names s1.., statuses from `st`.
std::string sensors(const std::string& st, const std::string& tag = "") {
  std::string out = R"({"sensors":[)";
  for (std::size_t i = 0; i < st.size(); ++i) {
    if (i) out += ",";
    out += R"({"name":"s)" + std::to_string(i + 1) + R"(","status":")" +
           (st[i] == 'T' ? "OK" : "ERR") + R"(","message":"m)" + std::to_string(i + 1) + tag +
           "\"}";
  }
  return out + "]}";
}

class SensorProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    m_http.route("/a", sensors("TFT"));
    m_http.route("/b", sensors("TT"));
    m_http.start();
  }
  // Titles (or "SRC" for sources) and statuses of the whole list.
  static std::string shape(const WatchList& list) {
    std::string out;
    for (const auto& s : list.snapshot())
      out +=
          (s.kind == ItemKind::SensorSource ? std::string("SRC") : s.title) + ":" + s.status + " ";
    return out;
  }
  static bool run(WatchList& list, long long passes = 1) {
    return runPasses(list, checkSettings(200, 1), passes);
  }
  DocServer m_http;
};

// The source inserts its sensors right after itself, each with the source's group and URL, empty
// ports and its own message. The second pass rewrites the same positions.
TEST_F(SensorProbe, MakesSensorsAfterTheSourceThenUpdatesThemInPlace) {
  WatchList list;
  list.add(portItem("", "80"));
  list.add(makeSensorSource("Imports", m_http.url("/a")));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "Ports:T SRC:T s1:T s2:F s3:T ");
  const auto snap = list.snapshot();
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(snap[i].kind, ItemKind::Sensor);
    EXPECT_EQ(snap[i].group, "Imports");
    EXPECT_EQ(snap[i].target, m_http.url("/a"));
    EXPECT_EQ(snap[i].message, "m" + std::to_string(i - 1));
    EXPECT_EQ(snap[i].ports, "");
  }

  m_http.set("/a", sensors("FTF", "x"));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "Ports:T SRC:T s1:F s2:T s3:F ");  // the same positions, updated
  EXPECT_EQ(list.at(4)->message, "m3x");
}

// The sensors go in ahead of the next item, not at the end of the list.
TEST_F(SensorProbe, SensorsGoBetweenTheSourceAndTheNextItem) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  list.add(portItem("127.0.0.2", ""));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:F s3:T Ports: ");
}

// Only s1 is rewritten; s2 keeps F and s3 keeps T from the first pass.
TEST_F(SensorProbe, FewerSensorsUpdateTheFirstOnes) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  ASSERT_TRUE(run(list));
  m_http.set("/a", sensors("F"));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:F s2:F s3:T ");
}

// Each source keeps its own sensors even with the same URL. When /b grows to four sensors, s3 and
// s4 go in after each source's s1 and s2 without overwriting web or the second source: 2 sources,
// 8 sensors and web make 11. The next pass updates in place.
TEST_F(SensorProbe, MoreSensorsAreAddedAfterTheExistingOnesWithoutOverwritingOthers) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/b")));
  list.add(makeHttpAliveItem("G", "web", m_http.url("/a")));  // answers no "status": F
  list.add(makeSensorSource("G", m_http.url("/b")));          // same URL, its own sensors
  ASSERT_TRUE(run(list, 2));
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:T web:F SRC:T s1:T s2:T ");

  m_http.set("/b", sensors("FTFF"));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:F s2:T s3:F s4:F web:F SRC:T s1:F s2:T s3:F s4:F ");
  ASSERT_TRUE(run(list));  // and then they are updated in place
  EXPECT_EQ(list.size(), 11u);
}

// A reply without a sensor list makes no sensors; once sensors exist, bodies that are not a sensor
// list leave them as they were.
TEST_F(SensorProbe, RepliesWithoutSensorsChangeNothing) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  m_http.set("/a", R"({"status":"OK"})");
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T ");
  m_http.set("/a", sensors("TT"));
  ASSERT_TRUE(run(list));  // make mode again
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:T ");
  for (const char* body : {"not json", R"({"sensors":"none"})", "[]"}) {
    m_http.set("/a", body);
    ASSERT_TRUE(run(list));
    EXPECT_EQ(shape(list), "SRC:T s1:T s2:T ") << body;
  }
}

// Once the endpoint is gone, every sensor goes to F but keeps its message, as s2's "m2" shows.
TEST_F(SensorProbe, SensorsOfAnEndpointWithoutReplyShowDown) {
  auto gone = std::make_unique<DocServer>();
  gone->route("/s", sensors("TTT"));
  gone->start();
  WatchList list;
  list.add(makeSensorSource("G", gone->url("/s")));
  ASSERT_TRUE(run(list));
  ASSERT_EQ(shape(list), "SRC:T s1:T s2:T s3:T ");
  gone.reset();  // the endpoint stops answering
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:F s2:F s3:F ");
  EXPECT_EQ(list.at(2)->message, "m2");
}

}  // namespace
