// The three probes, each run by the real check thread for one pass against
// listeners and HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>

#include "tests/engine/CheckThreadFixture.h"

using namespace vxtest;

namespace {

WatchItem portItem(const std::string& host, const std::string& ports,
                   const std::string& status = "") {
  WatchItem item = makeTcpItem("G", "Ports", host, ports);
  if (!status.empty()) item.status = status;
  return item;
}

// A service name from the system's list whose port is free here, with a
// listener on it; null when none can be bound.
std::unique_ptr<TcpListener> listenOnNamedService(std::string& name) {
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

class PortProbe : public ::testing::Test {
 protected:
  TcpListener m_open;
  std::string m_openPort = m_open.portText();
  ClosedPort m_closed;
  std::string m_closedPort = m_closed.text();
};

TEST_F(PortProbe, WritesOneCharacterPerEntryAndSkipsEmptyOnes) {
  struct Case {
    std::string host, ports, before, after;
  };
  const std::string o = m_openPort, c = m_closedPort;
  const Case cases[] = {
      {"127.0.0.1", o + "," + c, "FT", "TF"},
      {"localhost", c + "," + o, "TF", "FT"},  // a name, resolved at the probe
      {"127.0.0.1", o + ",," + c, "FFF", "TFF"},
      {"127.0.0.1", "," + c + ",", "TTT", "TFT"},  // empty entries keep their value
      {"127.0.0.1", "nosuchservice-vx," + o, "TF", "FT"},
      // Entries that are no port are down and named; no number wraps around.
      {"127.0.0.1", "83626," + o, "TF", "FT"},
      {"127.0.0.1", "0,65536," + o, "TT?", "FFT"},
  };
  WatchList list;
  for (const auto& k : cases) list.add(portItem(k.host, k.ports, k.before));
  ASSERT_TRUE(runPasses(list, checkSettings(1000)));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(statusAt(list, i), cases[i].after) << cases[i].host << ":" << cases[i].ports;
  EXPECT_EQ(list.at(0)->message, c + " refused");
  EXPECT_NE(list.at(4)->message.find("nosuchservice-vx"), std::string::npos);
  EXPECT_NE(list.at(5)->message.find("83626"), std::string::npos);
  EXPECT_NE(list.at(6)->message.find("0, 65536"), std::string::npos) << list.at(6)->message;
}

// Loaded as the loader makes them: an empty entry is no port, so an item
// whose real ports are all up is up after one pass.
TEST_F(PortProbe, EmptyEntriesCountForNothing) {
  const std::string o = m_openPort;
  WatchList list;
  for (const std::string& ports : {o + ",", o + ",," + o, "," + o})
    list.add(makeTcpItem("G", "T", "127.0.0.1", ports));
  list.add(makeTcpItem("G", "T", "127.0.0.1", o + ",," + m_closedPort));
  ASSERT_TRUE(runPasses(list, checkSettings(1000)));
  const auto items = list.items();
  EXPECT_EQ(items[0].status, "TT");
  EXPECT_EQ(items[1].status, "TTT");
  EXPECT_EQ(items[2].status, "TT");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(itemState(items[i]), ItemState::Up) << i;
  EXPECT_EQ(items[3].status, "TTF");
  EXPECT_EQ(itemState(items[3]), ItemState::Down);
}

// Every port that is down carries its cause, and every probed port its
// connect time; the item's message names the down ports grouped by cause.
TEST_F(PortProbe, EachDownPortSaysWhyAndEachPortHowLong) {
  TcpListener silent;
  silent.stopAnswering();
  const ClosedPort closed2;
  const std::string o = m_openPort, c = m_closedPort, c2 = closed2.text(), s = silent.portText();
  WatchList list;
  list.add(makeTcpItem("G", "T", "127.0.0.1", o + "," + c + ",," + s + ",83626," + c2));
  ASSERT_TRUE(runPasses(list, checkSettings(300)));
  const WatchItem& item = list.items()[0];
  EXPECT_EQ(item.status, "TFTFFF");
  struct Expected {
    std::string port;
    int number;
    bool up;
    std::string reason;
    bool timed;
  };
  const Expected expected[] = {
      {o, std::stoi(o), true, "", true},
      {c, std::stoi(c), false, "refused", true},
      {s, std::stoi(s), false, "timed out after 300 ms", true},
      {"83626", 0, false, "not a port number (1 to 65535) or known service", false},
      {c2, std::stoi(c2), false, "refused", true},
  };
  ASSERT_EQ(item.portResults.size(), std::size(expected));
  ASSERT_EQ(item.timing.portMs.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].port);
    EXPECT_EQ(item.portResults[i].port, expected[i].port);
    EXPECT_EQ(item.portResults[i].number, expected[i].number);
    EXPECT_EQ(item.portResults[i].up, expected[i].up);
    EXPECT_EQ(item.portResults[i].reason, expected[i].reason);
    EXPECT_EQ(item.timing.portMs[i] >= 0, expected[i].timed);
  }
  EXPECT_GE(item.timing.portMs[2], 300 * 0.9) << "the time-out was waited for";
  EXPECT_EQ(item.timing.totalMs, item.timing.portMs[2]) << "the slowest port";
  EXPECT_EQ(item.message, c + ", " + c2 + " refused; " + s +
                              " timed out after 300 ms; 83626 not a port number (1 to 65535) "
                              "or known service");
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

TEST_F(PortProbe, TimeOutOfZeroOrLessWaitsTheDefault) {
  TcpListener silent;
  silent.stopAnswering();
  for (int timeout : {0, -1, -100}) {
    WatchList list;
    list.add(portItem("127.0.0.1", m_openPort + "," + silent.portText(), "FT"));
    CheckThread t;
    t.setMaxPasses(1);
    const auto t0 = std::chrono::steady_clock::now();
    t.start(list.items(), checkSettings(timeout));
    ASSERT_TRUE(waitUntil([&] { return t.finished(); })) << timeout;
    t.join();
    EXPECT_GE(msSince(t0), Probes::kDefaultConnectTimeout) << timeout;
    EXPECT_EQ(t.connectTimeout(), Probes::kDefaultConnectTimeout);
    EXPECT_EQ(t.snapshot()->items[0].status, "TF") << timeout;
  }
}

class HttpAliveProbe : public ::testing::Test {
 protected:
  DocServer m_http;
};

// Text nested `levels` arrays deep around a string.
std::string nested(int levels) { return std::string(levels, '[') + "\"x\"" + std::string(levels, ']'); }

TEST_F(HttpAliveProbe, EveryReplyGivesAStateAndAReason) {
  struct Case {
    std::string path, body;
    int code;
    std::string after, message;
  };
  const std::string deep = nested(Probes::kMaxJsonDepth);  // one more than allowed, with {}
  const Case cases[] = {
      {"/ok", R"({"status":"OK","message":"all fine"})", 200, "T", "all fine"},
      {"/lower", R"({"status":"ok"})", 200, "F", ""},
      {"/down", R"({"status":"FAILED","message":"disk full","other":1})", 200, "F", "disk full"},
      {"/trailing", "{\"status\":\"OK\",\"message\":\"first\"}\n<html>more</html>", 200, "T",
       "first"},
      // Error replies are down, whatever their body says.
      {"/404", R"({"status":"OK","message":"served anyway"})", 404, "F", "HTTP 404"},
      {"/500", R"({"status":"OK"})", 500, "F", "HTTP 500"},
      {"/302", R"({"status":"OK"})", 302, "F", "HTTP 302"},
      {"/204", "", 204, "F", "reply is not JSON"},
      // A status libcurl would take for a reply without a status line.
      {"/199", R"({"status":"OK"})", 199, "F", "HTTP 199"},
      // Replies that are no JSON object are down, with the reason.
      {"/html", "<html>busy</html>", 200, "F", "reply is not JSON"},
      {"/empty", "", 200, "F", "reply is not JSON"},
      {"/random", std::string("\x01\x9c\xff garbage \x00 x", 16), 200, "F", "reply is not JSON"},
      {"/utf8", "{\"status\":\"OK\",\"message\":\"\xC3\x28\"}", 200, "F", "reply is not JSON"},
      {"/array", R"([{"status":"OK"}])", 200, "F", "reply is not a JSON object"},
      {"/plain", R"("OK")", 200, "F", "reply is not a JSON object"},
      // Members of the wrong type: never up, turned into bounded text.
      {"/number", R"({"status":"OK","message":42})", 200, "T", "42"},
      {"/object", R"({"status":"OK","message":{"a":[1,2]}})", 200, "T", R"({"a":[1,2]})"},
      {"/statusnum", R"({"status":1,"message":null})", 200, "F", ""},
      {"/statusarr", R"({"status":["OK"]})", 200, "F", ""},
      {"/long", R"({"status":"OK","message":")" + std::string(5000, 'm') + "\"}", 200, "T",
       std::string(Probes::kMaxReplyText, 'm') + "..."},
      // Nesting: up to the limit is read, past it is refused before parsing.
      {"/deepok", R"({"status":"OK","message":)" + nested(Probes::kMaxJsonDepth - 1) + "}", 200,
       "T", nested(Probes::kMaxJsonDepth - 1)},
      {"/deep", R"({"status":"OK","message":)" + deep + "}", 200, "F",
       "reply is nested deeper than 64 levels"},
      {"/bomb", R"({"status":"OK","message":)" + nested(100000) + "}", 200, "F",
       "reply is nested deeper than 64 levels"},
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
  const auto snap = list.items();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(snap[i].status, cases[i].after) << cases[i].path;
    EXPECT_EQ(snap[i].message, cases[i].message) << cases[i].path;
  }
  EXPECT_EQ(m_http.agent("/ok"), Probes::kUserAgent);
}

TEST_F(HttpAliveProbe, EndpointWithoutReplyIsDownAndSaysSo) {
  WatchList list;
  const ClosedPort closed;
  WatchItem item = makeHttpAliveItem("G", "gone", "http://127.0.0.1:" + closed.text() + "/");
  item.message = "last words";
  list.add(std::move(item));
  ASSERT_TRUE(runPasses(list, checkSettings(200)));
  EXPECT_EQ(statusAt(list, 0), "F");
  EXPECT_EQ(list.at(0)->message.rfind("no reply: ", 0), 0u) << list.at(0)->message;
}

// Schemes in any case are HTTP; a password in the URL is sent, and shown as
// "***" in the item's message and in the error for the diagnostics.
TEST_F(HttpAliveProbe, SchemesIgnoreCaseAndPasswordsAreHidden) {
  std::string authorization;
  HttpServer http;
  http.get("/alive", [&](const httplib::Request& rq, httplib::Response& rs) {
    authorization = rq.get_header_value("Authorization");
    rs.set_content(R"({"status":"OK"})", "application/json");
  });
  http.start();
  const std::string port = std::to_string(http.port());
  const ClosedPort closed;
  WatchList list;
  list.add(makeHttpAliveItem("G", "upper", "HTTP://mon:S3cretPw@127.0.0.1:" + port + "/alive"));
  list.add(makeHttpAliveItem("G", "gone", "Http://mon:S3cretPw@127.0.0.1:" + closed.text() + "/"));
  list.add(makeHttpAliveItem("G", "404", "hTTp://mon:S3cretPw@127.0.0.1:" + port + "/none"));
  Probes probes(list);
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      probes.probeHttpAlive(i, *list.at(i), {});
    } catch (const ProbeError& e) {
      errors.push_back(e.what());
    }
  }
  const auto items = list.items();
  EXPECT_EQ(items[0].status, "T");
  EXPECT_EQ(authorization, "Basic bW9uOlMzY3JldFB3");  // mon:S3cretPw
  EXPECT_EQ(items[1].status, "F");
  EXPECT_EQ(items[2].message, "HTTP 404");
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& text : {items[1].message, errors[0], errors[1]}) {
    EXPECT_EQ(text.find("S3cretPw"), std::string::npos) << text;
    EXPECT_NE(text.find("mon:***@127.0.0.1"), std::string::npos) << text;
  }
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
    for (const auto& s : list.items())
      out +=
          (s.kind == ItemKind::SensorSource ? std::string("SRC") : s.title) + ":" + s.status + " ";
    return out;
  }
  static bool run(WatchList& list, long long passes = 1) {
    return runPasses(list, checkSettings(200, 1), passes);
  }
  DocServer m_http;
};

TEST_F(SensorProbe, MakesSensorsAfterTheSourceThenUpdatesThemInPlace) {
  WatchList list;
  list.add(portItem("", "80"));  // never probed: not checked
  list.add(makeSensorSource("Imports", m_http.url("/a")));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "Ports:? SRC:T s1:T s2:F s3:T ");
  const auto snap = list.items();
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(snap[i].kind, ItemKind::Sensor);
    EXPECT_EQ(snap[i].group, "Imports");
    EXPECT_EQ(snap[i].target, m_http.url("/a"));
    EXPECT_EQ(snap[i].message, "m" + std::to_string(i - 1));
    EXPECT_EQ(snap[i].ports, "");
  }

  m_http.set("/a", sensors("FTF", "x"));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "Ports:? SRC:T s1:F s2:T s3:F ");  // the same positions, updated
  EXPECT_EQ(list.at(4)->message, "m3x");
}

TEST_F(SensorProbe, SensorsGoBetweenTheSourceAndTheNextItem) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  list.add(portItem("127.0.0.2", ""));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:F s3:T Ports: ");
}

TEST_F(SensorProbe, RowsFollowTheLastGoodReply) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  list.add(portItem("127.0.0.2", ""));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:F s3:T Ports: ");
  m_http.set("/a", R"({"sensors":[]})");
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T Ports: ");  // no sensors, and nothing failed
  m_http.set("/a", R"({"sensors":[{"name":"x1","status":"OK"},{"name":"x2"}]})");
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T x1:T x2:F Ports: ");
}

TEST_F(SensorProbe, MoreSensorsAreAddedAfterTheExistingOnesWithoutOverwritingOthers) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/b")));
  list.add(makeHttpAliveItem("G", "web", m_http.url("/a")));  // answers no "status": F
  list.add(makeSensorSource("G", m_http.url("/b")));          // same URL, its own sensors
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:T web:F SRC:T s1:T s2:T ");

  m_http.set("/b", sensors("FTFF"));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:F s2:T s3:F s4:F web:F SRC:T s1:F s2:T s3:F s4:F ");
  ASSERT_TRUE(run(list));  // and then they are updated in place
  EXPECT_EQ(list.size(), 11u);
}

TEST_F(SensorProbe, FailedRepliesMakeTheSensorsDownWithTheReason) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  ASSERT_TRUE(run(list));
  ASSERT_EQ(shape(list), "SRC:T s1:T s2:F s3:T ");
  struct Case {
    std::string body;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", 200, "reply is not JSON"},
      {R"({"sensors":"none"})", 200, "reply has no sensor list"},
      {R"({"sensors":null})", 200, "reply has no sensor list"},
      {"[]", 200, "reply is not a JSON object"},
      {sensors("TTT"), 503, "HTTP 503"},
  };
  for (const auto& c : cases) {
    m_http.set("/a", c.body, c.code);
    ASSERT_TRUE(run(list));
    EXPECT_EQ(shape(list), "SRC:T s1:F s2:F s3:F ") << c.body;
    EXPECT_EQ(list.at(2)->message, c.reason) << c.body;
    EXPECT_EQ(list.at(0)->status, "T") << "the sensors stand for themselves";
  }
}

TEST_F(SensorProbe, ADeadSourceWithoutSensorsIsOneDownRow) {
  for (const char* body : {R"({"sensors":null})", "<html>"}) {
    m_http.set("/a", body);
    WatchList list;
    list.add(makeSensorSource("G", m_http.url("/a")));
    ASSERT_TRUE(run(list));
    EXPECT_EQ(shape(list), "SRC:F ") << body;
    EXPECT_TRUE(isItemShown(*list.at(0)));
    EXPECT_TRUE(isItemDown(*list.at(0)));
    EXPECT_FALSE(list.at(0)->message.empty());
    m_http.set("/a", sensors("T"));
    ASSERT_TRUE(run(list));
    EXPECT_EQ(shape(list), "SRC:T s1:T ");
    EXPECT_FALSE(isItemShown(*list.at(0)));
  }
  WatchList list;  // a source that never answers
  const ClosedPort closed;
  list.add(makeSensorSource("G", "http://127.0.0.1:" + closed.text() + "/s"));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:F ");
  EXPECT_EQ(list.at(0)->message.rfind("no reply: ", 0), 0u);
}

TEST_F(SensorProbe, AFloodIsCutWithADownRowSayingSo) {
  std::string flood = R"({"sensors":[)";
  for (std::size_t i = 0; i <= Probes::kMaxSensors; ++i)
    flood += std::string(i ? "," : "") + R"({"name":"n","status":"OK"})";
  m_http.set("/a", flood + "]}");
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  const ClosedPort closed;
  list.add(portItem("127.0.0.1", closed.text()));
  // Two passes: the rows take no pause of their own, so both end at once.
  ASSERT_TRUE(run(list, 2));
  ASSERT_EQ(list.size(), Probes::kMaxSensors + 3);
  const auto cut = *list.at(Probes::kMaxSensors + 1);
  EXPECT_EQ(cut.status, "F");
  EXPECT_NE(cut.message.find("10001"), std::string::npos) << cut.message;
  EXPECT_EQ(statusAt(list, Probes::kMaxSensors + 2), "F");
}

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
  EXPECT_EQ(list.at(2)->message.rfind("no reply: ", 0), 0u);
}

// The item after a source is probed in the very pass that adds its sensors.
TEST_F(SensorProbe, EveryItemIsProbedOncePerPass) {
  WatchList list;
  list.add(makeSensorSource("G", m_http.url("/a")));
  const ClosedPort closed;
  list.add(portItem("127.0.0.1", closed.text()));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(shape(list), "SRC:T s1:T s2:F s3:T Ports:F ");
}

}  // namespace
