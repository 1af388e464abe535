// vexilor-check --passes N: the real check thread, then the report and the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/checker/ReportShape.h"
#include "tests/checker/ToolSupport.h"

using namespace vxtest;

namespace {

ProgramRun runTool(const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return runProgram(buildProgram("vexilor-check"), words);
}

class CheckPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    m_http.serve("/alive", R"({"status":"OK","message":"fine"})");
    m_http.serve("/sick", R"({"status":"DOWN","message":"disk full"})");
    m_http.serve("/sensors", R"({"sensors":[{"name":"disk","status":"OK","message":"40%"},)"
                             R"({"name":"fan","status":"FAIL","message":"stopped"}]})");
    m_http.start();
  }
  std::string config(const std::string& servers, int interval = 50) {
    return m_dir.write("Vexilor.ini", "[Options]\nTimeout=500\nCheckInterval=" +
                                          std::to_string(interval) + "\n[Local]\n" + servers);
  }
  TempDir m_dir;
  ScopedEnv m_home{"XDG_CONFIG_HOME", m_dir.path()};
  ScopedEnv m_state{"XDG_STATE_HOME", m_dir.path() + "/state"};
  TcpListener m_open;
  ClosedPort m_closedPort;
  std::string m_closed = m_closedPort.text();
  HttpServer m_http;
};

TEST_F(CheckPasses, SomethingDownGivesExitTwo) {
  const std::string file = config("Server1=Ports;127.0.0.1:" + m_open.portText() + "," + m_closed +
                                  "\nServer2=Web;" + m_http.url("/sick") + "\n");
  const ProgramRun r = runTool("--config " + file + " --passes 2 --json");
  EXPECT_EQ(r.exitCode, 2) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["passes"], 2);
  // The report follows the last pass at once.
  ASSERT_TRUE(j["lastPassAgeSeconds"].is_number()) << r.out;
  EXPECT_GE(j["lastPassAgeSeconds"].get<double>(), 0.0);
  EXPECT_LT(j["lastPassAgeSeconds"].get<double>(), 5.0);
  EXPECT_EQ(j["items"][0]["status"], "TF");
  EXPECT_EQ(j["items"][0]["up"], false);
  // Each port's result, cause and connect time; the message names the cause.
  EXPECT_EQ(j["items"][0]["message"], m_closed + " refused");
  const auto& ports = j["items"][0]["portResults"];
  ASSERT_EQ(ports.size(), 2u) << j["items"][0];
  EXPECT_EQ(ports[0]["port"], std::stoi(m_open.portText()));
  EXPECT_EQ(ports[0]["up"], true);
  EXPECT_EQ(ports[0]["reason"], "");
  EXPECT_EQ(ports[1]["port"], std::stoi(m_closed));
  EXPECT_EQ(ports[1]["up"], false);
  EXPECT_EQ(ports[1]["reason"], "refused");
  for (const auto& port : ports) EXPECT_TRUE(port["ms"].is_number()) << port;
  EXPECT_TRUE(j["items"][0]["ms"].is_number());
  EXPECT_EQ(j["items"][1]["status"], "F");
  EXPECT_EQ(j["items"][1]["message"], "disk full");
  EXPECT_EQ(j["items"][1]["up"], false);
  EXPECT_TRUE(j["items"][1]["ms"].is_number()) << "the HTTP reply's time";
  EXPECT_EQ(m_http.hits("/sick"), 2);
  // The text report gives the cause after the status.
  const ProgramRun text = runTool("--config " + file + " --passes 1");
  EXPECT_NE(text.out.find("status TF - " + m_closed + " refused\n"), std::string::npos)
      << text.out;
}

// One pass over a board where much hangs takes as long as its longest probe,
// not the sum of them: 5 HTTP servers that never answer (2 s each), 20 ports
// whose listener's queue is full (200 ms each) and a refused port.
TEST_F(CheckPasses, OnePassOverAHangingBoardTakesItsLongestProbe) {
  std::vector<std::unique_ptr<TcpListener>> silentHttp;
  TcpListener full;
  full.stopAnswering();
  std::string servers;
  for (int i = 0; i < 5; ++i) {
    silentHttp.push_back(std::make_unique<TcpListener>());
    servers += "Server=Web" + std::to_string(i) + ";http://127.0.0.1:" +
               silentHttp.back()->portText() + "/alive;timeout=2s\n";
  }
  for (int i = 0; i < 20; ++i) servers += "Server=Port" + std::to_string(i) + ";127.0.0.1:" + full.portText() + ";timeout=200\n";
  servers += "Server=Db;127.0.0.1:" + m_closed + "\n";
  const std::string file = config(servers, 1000);
  const auto began = std::chrono::steady_clock::now();
  const ProgramRun r = runTool("--config " + file + " --passes 1 --json");
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
  std::printf("--passes 1 over 26 items, 5 of them hanging for 2 s: %lld ms\n",
              static_cast<long long>(tookMs));
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_GE(tookMs, 2000) << "the hanging requests were waited for";
  EXPECT_LE(tookMs, 2000 + 1000);
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["items"].size(), 26u);
  for (const auto& item : j["items"]) EXPECT_EQ(item["up"], false) << item;
  EXPECT_EQ(j["items"][25]["message"], m_closed + " refused");
}

TEST_F(CheckPasses, AllUpGivesExitZeroAndTheTextReport) {
  const std::string file = config("Server1=Ports;127.0.0.1:" + m_open.portText() +
                                  "\nServer2=Web;" + m_http.url("/alive") + "\n");
  const auto t0 = std::chrono::steady_clock::now();
  const ProgramRun r = runTool("--config " + file + " --passes 3");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.rfind("VEXILOR OK - 2 items up | up=2 down=0 unknown=0 acknowledged=0\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Web - " + m_http.url("/alive") + " - fine"), std::string::npos) << r.out;
  EXPECT_EQ(m_http.hits("/alive"), 3);
  EXPECT_GE(ms.count(), 2 * 50);  // the configured pause between the passes
}

// Hostile and careless cases end to end: each one item, one pass, the JSON
// report and the exit status. Nothing unreadable, unchecked or malformed is up.
TEST_F(CheckPasses, NothingUncheckedOrUnreadableIsUp) {
  // Routes are set before a server starts: a server of this test's own.
  HttpServer hostile;
  hostile.serve("/sensors", R"({"sensors":[{"name":"disk","status":"OK"},{"name":"fan"}]})");
  hostile.serve("/502", "<html>Bad gateway</html>", 502, "text/html");
  hostile.serve("/500ok", R"({"status":"OK"})", 500);
  hostile.serve("/empty", "", 200);
  hostile.serve("/deep", R"({"status":"OK","message":)" + std::string(100000, '[') +
                            std::string(100000, ']') + "}");
  hostile.serve("/nullsensors", R"({"sensors":null})");
  hostile.serve("/301", R"({"status":"OK"})", 301);
  hostile.start();
  struct Case {
    std::string line;
    std::string status, message;  // of the first item
    int exitCode;
    std::size_t items;
  };
  const std::string gone = "http://127.0.0.1:" + m_closed + "/";
  const Case cases[] = {
      {"Server=W;" + hostile.url("/502"), "F", "HTTP 502", 2, 1},
      {"Server=W;" + hostile.url("/500ok"), "F", "HTTP 500", 2, 1},
      {"Server=W;" + hostile.url("/301"), "F", "HTTP 301", 2, 1},
      {"Server=W;" + hostile.url("/empty"), "F", "reply is not JSON", 2, 1},
      {"Server=W;" + hostile.url("/deep"), "F", "reply is nested deeper than 64 levels", 2, 1},
      {"ImportStatus=" + hostile.url("/nullsensors"), "F", "reply has no sensor list", 2, 1},
      {"ImportStatus=" + gone, "F", "no reply: ", 2, 1},
      {"ImportStatus=" + hostile.url("/sensors") + "\nServer=P;127.0.0.1:" + m_closed, "T", "", 2,
       4},
      {"Server=P;[::1]:9", "F", "", 2, 1},
      {"Server=P;::1", "F", "in brackets", 2, 1},
      {"Server=P;127.0.0.1:", "F", "names no port", 2, 1},
      {"Server=P;127.0.0.1:,,,", "F", "names no port", 2, 1},
      {"Server=P;:22", "F", "names no host", 2, 1},
      {"Server=P;", "F", "it is empty", 2, 1},
      {"Server=P;127.0.0.1:83626", "F", "83626", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun r = runTool("--config " + config(c.line + "\n") + " --passes 1 --json");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out << r.err;
    ASSERT_EQ(j["items"].size(), c.items);
    EXPECT_EQ(j["items"][0]["status"], c.status);
    EXPECT_NE(j["items"][0]["message"].get<std::string>().find(c.message), std::string::npos)
        << j["items"][0]["message"];
    EXPECT_EQ(j["items"][c.items - 1]["up"], false) << "the last item is down";
    expectReportShape(j);
  }
}

TEST_F(CheckPasses, PassesZeroOnlyLoads) {
  const std::string file = config("Server1=Ports;127.0.0.1:" + m_closed + "\n");
  const ProgramRun r = runTool("--config " + file + " --passes 0 --json");
  EXPECT_EQ(r.exitCode, 3);  // not checked is not up
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["passes"], 0);
  EXPECT_TRUE(j["lastPassAgeSeconds"].is_null());
  EXPECT_EQ(j["items"][0]["status"], "?");
  EXPECT_TRUE(j["items"][0]["up"].is_null());
}

// After real probes of every kind, the JSON report has its schema's shape and
// each item's "up" is what the text report of the same state says.
TEST_F(CheckPasses, JsonOfEveryKindAgreesWithTheText) {
  const std::string file = config("Server1=Open;127.0.0.1:" + m_open.portText() +
                                  "\nServer2=Closed;127.0.0.1:" + m_closed + "\nServer3=Web;" +
                                  m_http.url("/alive") + "\nServer4=Sick;" + m_http.url("/sick") +
                                  "\nImportStatus=" + m_http.url("/sensors") + "\n");
  const ProgramRun json = runTool("--config " + file + " --passes 1 --json");
  const ProgramRun text = runTool("--config " + file + " --passes 1");
  EXPECT_EQ(json.exitCode, 2) << json.err;
  EXPECT_EQ(text.exitCode, 2) << text.err;
  const auto j = nlohmann::json::parse(json.out);
  expectReportShape(j);
  expectUpAgreesWithText(j, text.out);
  std::vector<std::string> kinds;
  for (const auto& item : j["items"]) kinds.push_back(item["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"tcp", "tcp", "http", "http", "sensor-source",
                                             "sensor", "sensor"}));
  EXPECT_EQ(j["items"][5]["title"], "disk");
  EXPECT_EQ(j["items"][5]["up"], true);
  EXPECT_EQ(j["items"][6]["message"], "stopped");
  EXPECT_EQ(j["items"][6]["up"], false);
}

}  // namespace
