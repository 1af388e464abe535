// The three probes, each run by the real check thread for one pass against
// listeners and HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>

#include "tests/core/CheckThreadFixture.h"

using namespace vxtest;

namespace {

std::unique_ptr<TService> PortItem(const std::string& host, const std::string& ports,
                                   const std::string& status = "") {
  auto s = MakePortScannerItem("G", "Ports", host, ports);
  if (!status.empty()) s->Status = status;
  return s;
}

std::string Status(const TServiceList& list, std::size_t i) { return list.Snapshot().at(i).Status; }

// A service name from the system's list whose port is free here, with a
// listener on it; null when none can be bound.
std::unique_ptr<TcpListener> ListenOnNamedService(std::string& name) {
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
  TCheckGlobals FGlobals;
  TcpListener FOpen;
  std::string FOpenPort = FOpen.portText();
  std::string FClosedPort = std::to_string(closedPort());
};

TEST_F(PortProbe, WritesOneCharacterPerEntryAndSkipsEmptyOnes) {
  struct Case {
    std::string Host, Ports, Before, After;
  };
  const std::string o = FOpenPort, c = FClosedPort;
  const Case cases[] = {
      {"127.0.0.1", o + "," + c, "FT", "TF"},
      {"localhost", c + "," + o, "TF", "FT"},  // a name, resolved at the probe
      {"127.0.0.1", o + ",," + c, "FFF", "TFF"},
      {"127.0.0.1", "," + c + ",", "TTT", "TFT"},  // empty entries keep their value
      {"127.0.0.1", "nosuchservice-vx," + o, "TF", "FT"},
      {"nosuch-host.invalid", o + "," + c, "TT", "FF"},
  };
  TServiceList list;
  for (const auto& k : cases) list.Add(PortItem(k.Host, k.Ports, k.Before));
  RunPasses(list, 1000);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Status(list, i), cases[i].After) << cases[i].Host << ":" << cases[i].Ports;
  // Every probed item now owns its socket; an empty port list probes nothing.
  EXPECT_NE(list.Item(0)->Socket, nullptr);
}

TEST_F(PortProbe, ServiceNamesAreResolved) {
  std::string name;
  auto l = ListenOnNamedService(name);
  if (!l) GTEST_SKIP() << "no named service port can be bound here";
  TServiceList list;
  list.Add(PortItem("127.0.0.1", name + "," + FClosedPort, "FT"));
  RunPasses(list, 1000);
  EXPECT_EQ(Status(list, 0), "TF") << name;
}

TEST_F(PortProbe, PortThatNeverAnswersIsBoundedByTheTimeOut) {
  TcpListener silent;
  silent.stopAnswering();
  TServiceList list;
  list.Add(PortItem("127.0.0.1", silent.portText() + "," + FOpenPort, "TF"));
  const auto t0 = std::chrono::steady_clock::now();
  RunPasses(list, 300);
  const auto ms = MsSince(t0);
  EXPECT_EQ(Status(list, 0), "FT");
  EXPECT_GE(ms, 280);   // it really waited
  EXPECT_LT(ms, 3000);  // and not much longer than the time-out
}

TEST_F(PortProbe, TimeOutOfZeroOrLessWaitsTheDefault) {
  TcpListener silent;
  silent.stopAnswering();
  for (int timeout : {0, -1, -100}) {
    TServiceList list;
    list.Add(PortItem("127.0.0.1", FOpenPort + "," + silent.portText(), "FT"));
    TCheckThread t;
    t.SetMaxPasses(1);
    const auto t0 = std::chrono::steady_clock::now();
    t.Init(&list, timeout, nullptr);
    t.Join();
    const auto ms = MsSince(t0);
    EXPECT_EQ(t.ConnectTimeOut(), TCheckThread::kDefaultConnectTimeOut);
    EXPECT_EQ(Status(list, 0), "TF") << timeout;
    EXPECT_GE(ms, 180) << timeout;
    EXPECT_LT(ms, 3000) << timeout;
  }
}

class HttpAliveProbe : public ::testing::Test {
 protected:
  TCheckGlobals FGlobals;
  TDocServer FHttp;
};

TEST_F(HttpAliveProbe, ReadsStatusAndMessage) {
  struct Case {
    std::string Path, Body;
    int Code;
    std::string After, Msg;
  };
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
  for (const auto& k : cases) FHttp.Route(k.Path, k.Body, k.Code);
  FHttp.start();
  TServiceList list;
  for (const auto& k : cases) {
    auto s = MakeHttpAliveItem("G", k.Path, FHttp.url(k.Path));
    s->Msg = "old";
    list.Add(std::move(s));
  }
  RunPasses(list, 200);
  const auto snap = list.Snapshot();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(snap[i].Status, cases[i].After) << cases[i].Path;
    EXPECT_EQ(snap[i].Msg, cases[i].Msg) << cases[i].Path;
  }
  EXPECT_EQ(FHttp.Agent("/ok"), "Vexilor.bot");
}

TEST_F(HttpAliveProbe, EndpointWithoutReplyIsDownAndKeepsItsMessage) {
  TServiceList list;
  auto s = MakeHttpAliveItem("G", "gone", "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  s->Msg = "last words";
  list.Add(std::move(s));
  RunPasses(list, 200);
  EXPECT_EQ(Status(list, 0), "F");
  EXPECT_EQ(list.Snapshot()[0].Msg, "last words");
}

// Import-status documents with n sensors: names s1.., statuses from `st`.
std::string Sensors(const std::string& st, const std::string& tag = "") {
  std::string out = R"({"sensors":[)";
  for (std::size_t i = 0; i < st.size(); ++i) {
    if (i) out += ",";
    out += R"({"name":"s)" + std::to_string(i + 1) + R"(","status":")" +
           (st[i] == 'T' ? "OK" : "ERR") + R"(","message":"m)" + std::to_string(i + 1) + tag +
           "\"}";
  }
  return out + "]}";
}

class ImportStatusProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    FHttp.Route("/a", Sensors("TFT"));
    FHttp.Route("/b", Sensors("TT"));
    FHttp.start();
  }
  // Titles (or the type for definitions) and statuses of the whole list.
  static std::string Shape(const TServiceList& list) {
    std::string out;
    for (const auto& s : list.Snapshot())
      out += (s.ServiceType == tstImportStatusDef ? std::string("DEF") : s.Title) + ":" + s.Status +
             " ";
    return out;
  }
  TCheckGlobals FGlobals;
  TDocServer FHttp;
};

TEST_F(ImportStatusProbe, MakesSensorsAfterALastDefinitionThenUpdatesThemInPlace) {
  TServiceList list;
  list.Add(PortItem("", "80"));
  list.Add(MakeImportStatusDef("Imports", FHttp.url("/a")));
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "Ports:T DEF:T s1:T s2:F s3:T ");
  const auto snap = list.Snapshot();
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(snap[i].ServiceType, tstImportStatusItem);
    EXPECT_EQ(snap[i].Group, "Imports");
    EXPECT_EQ(snap[i].Server, FHttp.url("/a"));
    EXPECT_EQ(snap[i].Msg, "m" + std::to_string(i - 1));
    EXPECT_EQ(snap[i].Port, "");
  }
  TService* first = list.Item(2);

  FHttp.Set("/a", Sensors("FTF", "x"));
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "Ports:T DEF:T s1:F s2:T s3:F ");
  EXPECT_EQ(list.Item(2), first);  // the same items, updated
  EXPECT_EQ(list.Snapshot()[4].Msg, "m3x");
}

TEST_F(ImportStatusProbe, SensorsGoBetweenTheDefinitionAndTheNextItem) {
  TServiceList list;
  list.Add(MakeImportStatusDef("G", FHttp.url("/a")));
  list.Add(PortItem("127.0.0.2", ""));
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "DEF:T s1:T s2:F s3:T Ports: ");
}

TEST_F(ImportStatusProbe, FewerSensorsUpdateTheFirstOnes) {
  TServiceList list;
  list.Add(MakeImportStatusDef("G", FHttp.url("/a")));
  RunPasses(list, 200);
  FHttp.Set("/a", Sensors("F"));
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "DEF:T s1:F s2:F s3:T ");
}

TEST_F(ImportStatusProbe, MoreSensorsAreAddedAfterTheExistingOnesWithoutOverwritingOthers) {
  TServiceList list;
  list.Add(MakeImportStatusDef("G", FHttp.url("/b")));
  list.Add(MakeHttpAliveItem("G", "web", FHttp.url("/a")));  // answers no "status": F
  list.Add(MakeImportStatusDef("G", FHttp.url("/b")));       // same URL, its own sensors
  OptionCheckInterval = 1;
  RunPasses(list, 200, 2);
  EXPECT_EQ(Shape(list), "DEF:T s1:T s2:T web:F DEF:T s1:T s2:T ");

  FHttp.Set("/b", Sensors("FTFF"));
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "DEF:T s1:F s2:T s3:F s4:F web:F DEF:T s1:F s2:T s3:F s4:F ");
  RunPasses(list, 200);  // and then they are updated in place
  EXPECT_EQ(list.Count(), 11u);
}

TEST_F(ImportStatusProbe, RepliesWithoutSensorsChangeNothing) {
  TServiceList list;
  list.Add(MakeImportStatusDef("G", FHttp.url("/a")));
  FHttp.Set("/a", R"({"status":"OK"})");
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "DEF:T ");
  FHttp.Set("/a", Sensors("TT"));
  RunPasses(list, 200);  // make mode again
  EXPECT_EQ(Shape(list), "DEF:T s1:T s2:T ");
  for (const char* body : {"not json", R"({"sensors":"none"})", "[]"}) {
    FHttp.Set("/a", body);
    RunPasses(list, 200);
    EXPECT_EQ(Shape(list), "DEF:T s1:T s2:T ") << body;
  }
}

TEST_F(ImportStatusProbe, SensorsOfAnEndpointWithoutReplyShowDown) {
  auto gone = std::make_unique<TDocServer>();
  gone->Route("/s", Sensors("TTT"));
  gone->Start();
  TServiceList list;
  list.Add(MakeImportStatusDef("G", gone->Url("/s")));
  RunPasses(list, 200);
  ASSERT_EQ(Shape(list), "DEF:T s1:T s2:T s3:T ");
  gone.reset();  // the endpoint stops answering
  RunPasses(list, 200);
  EXPECT_EQ(Shape(list), "DEF:T s1:F s2:F s3:F ");
  EXPECT_EQ(list.Snapshot()[2].Msg, "m2");
}

}  // namespace
