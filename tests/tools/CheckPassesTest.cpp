// vexilor-check --passes N: the real check thread, then the report and the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/TestSupport.h"

using namespace vxtest;

namespace {

struct TRun {
  int Exit = -1;
  std::string Out;
};

TRun RunTool(const std::string& args) {
  TRun r;
  const std::string cmd = std::string(VEXILOR_CHECK_PATH) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  const int st = ::pclose(p);
  r.Exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class CheckPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    FHttp.Serve("/alive", R"({"status":"OK","message":"fine"})");
    FHttp.Serve("/sick", R"({"status":"DOWN","message":"disk full"})");
    FHttp.Start();
  }
  std::string Config(const std::string& servers, int interval = 50) {
    return FDir.Write("Vexilor.ini", "[Options]\nTimeout=500\nCheckInterval=" +
                                         std::to_string(interval) + "\n[Local]\n" + servers);
  }
  TTempDir FDir;
  TScopedEnv FHome{"XDG_CONFIG_HOME", FDir.Path()};
  TTcpListener FOpen;
  std::string FClosed = std::to_string(ClosedPort());
  THttpServer FHttp;
};

TEST_F(CheckPasses, SomethingDownGivesExitTwo) {
  const std::string file = Config("Server1=Ports;127.0.0.1:" + FOpen.PortText() + "," + FClosed +
                                  "\nServer2=Web;" + FHttp.Url("/sick") + "\n");
  const TRun r = RunTool("--config " + file + " --passes 2 --json");
  EXPECT_EQ(r.Exit, 2) << r.Out;
  const auto j = nlohmann::json::parse(r.Out);
  EXPECT_EQ(j["LoopCounter"], 2);
  EXPECT_EQ(j["ServiceList"][0]["Status"], "TF");
  EXPECT_EQ(j["ServiceList"][1]["Status"], "F");
  EXPECT_EQ(j["ServiceList"][1]["Msg"], "disk full");
  EXPECT_EQ(FHttp.Hits("/sick"), 2);
}

TEST_F(CheckPasses, AllUpGivesExitZeroAndTheTextReport) {
  const std::string file = Config("Server1=Ports;127.0.0.1:" + FOpen.PortText() + "\nServer2=Web;" +
                                  FHttp.Url("/alive") + "\n");
  const auto t0 = std::chrono::steady_clock::now();
  const TRun r = RunTool("--config " + file + " --passes 3");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(r.Exit, 0) << r.Out;
  EXPECT_EQ(r.Out.rfind("VEXILOR OK - 2 items up\n", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("Web - " + FHttp.Url("/alive") + " - fine"), std::string::npos) << r.Out;
  EXPECT_EQ(FHttp.Hits("/alive"), 3);
  EXPECT_GE(ms.count(), 2 * 50);  // the configured pause between the passes
}

TEST_F(CheckPasses, PassesZeroOnlyLoads) {
  const std::string file = Config("Server1=Ports;127.0.0.1:" + FClosed + "\n");
  const TRun r = RunTool("--config " + file + " --passes 0 --json");
  EXPECT_EQ(r.Exit, 0);
  const auto j = nlohmann::json::parse(r.Out);
  EXPECT_EQ(j["LoopCounter"], 0);
  EXPECT_EQ(j["ServiceList"][0]["Status"], "T");
}

}  // namespace
