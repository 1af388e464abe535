// vexilor-check --passes N: the real check thread, then the report and the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"

using namespace vxtest;

namespace {

// Splits on whitespace, so no single argument may contain a space; TempDir paths have none.
ProgramRun RunTool(const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return runProgram(VEXILOR_CHECK_PATH, words);
}

// Members are built in declaration order, so FDir exists before FHome points XDG_CONFIG_HOME at
// it; in reverse order the variable is restored before the folder is removed.
class CheckPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    FHttp.serve("/alive", R"({"status":"OK","message":"fine"})");
    FHttp.serve("/sick", R"({"status":"DOWN","message":"disk full"})");
    FHttp.start();
  }
  // Timeout=500 bounds each probe; the interval is the pause between passes in ms.
  std::string Config(const std::string& servers, int interval = 50) {
    return FDir.write("Vexilor.ini", "[Options]\nTimeout=500\nCheckInterval=" +
                                         std::to_string(interval) + "\n[Local]\n" + servers);
  }
  TempDir FDir;
  ScopedEnv FHome{"XDG_CONFIG_HOME", FDir.path()};
  TcpListener FOpen;
  std::string FClosed = std::to_string(closedPort());
  HttpServer FHttp;
};

// One port listens and one is closed, so the TCP item reads "TF"; /sick reports DOWN, so the web
// item is "F" with its message, and two passes hit it twice.
TEST_F(CheckPasses, SomethingDownGivesExitTwo) {
  const std::string file = Config("Server1=Ports;127.0.0.1:" + FOpen.portText() + "," + FClosed +
                                  "\nServer2=Web;" + FHttp.url("/sick") + "\n");
  const ProgramRun r = RunTool("--config " + file + " --passes 2 --json");
  EXPECT_EQ(r.exitCode, 2) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["LoopCounter"], 2);
  EXPECT_EQ(j["ServiceList"][0]["Status"], "TF");
  EXPECT_EQ(j["ServiceList"][1]["Status"], "F");
  EXPECT_EQ(j["ServiceList"][1]["Msg"], "disk full");
  EXPECT_EQ(FHttp.hits("/sick"), 2);
}

// Three passes mean three hits on /alive and two pauses between them, hence at least 2 × 50 ms.
TEST_F(CheckPasses, AllUpGivesExitZeroAndTheTextReport) {
  const std::string file = Config("Server1=Ports;127.0.0.1:" + FOpen.portText() + "\nServer2=Web;" +
                                  FHttp.url("/alive") + "\n");
  const auto t0 = std::chrono::steady_clock::now();
  const ProgramRun r = RunTool("--config " + file + " --passes 3");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.rfind("VEXILOR OK - 2 items up\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Web - " + FHttp.url("/alive") + " - fine"), std::string::npos) << r.out;
  EXPECT_EQ(FHttp.hits("/alive"), 3);
  EXPECT_GE(ms.count(), 2 * 50);  // the configured pause between the passes
}

// With zero passes the file is loaded but nothing is probed, so the closed port in it is never
// contacted.
TEST_F(CheckPasses, PassesZeroOnlyLoads) {
  const std::string file = Config("Server1=Ports;127.0.0.1:" + FClosed + "\n");
  const ProgramRun r = RunTool("--config " + file + " --passes 0 --json");
  EXPECT_EQ(r.exitCode, 0);
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["LoopCounter"], 0);
  EXPECT_EQ(j["ServiceList"][0]["Status"], "T");
}

}  // namespace
