#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"
#include "tools/CheckReport.h"

namespace {

// Runs vexilor-check with arguments.
vxtest::ProgramRun RunCheck(const std::vector<std::string>& args) {
  return vxtest::runProgram(VEXILOR_CHECK_PATH, args);
}

TServiceData Item(TServiceType t, const std::string& title, const std::string& port,
                  const std::string& status) {
  TServiceData d;
  d.ServiceType = t;
  d.Group = "G";
  d.Title = title;
  d.Server = "h";
  d.Port = port;
  d.Status = status;
  return d;
}

TEST(CheckReport, DownRules) {
  struct Case {
    TServiceData Item;
    bool Down;
  } cases[] = {
      {Item(tstPortScanner, "ok", "22,80", "TT"), false},
      {Item(tstPortScanner, "one down", "22,80", "TF"), true},
      {Item(tstPortScanner, "short status", "22,80", "T"), true},
      {Item(tstPortScanner, "no ports", "", ""), false},
      {Item(tstHttpAlive, "alive", "", "T"), false},
      {Item(tstHttpAlive, "lower t", "", "t"), true},
      {Item(tstHttpAlive, "empty status", "", ""), false},
      {Item(tstImportStatusItem, "sensor", "", "F"), true},
      {Item(tstImportStatusDef, "definition", "", "F"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServiceDown(c.Item), c.Down) << c.Item.Title;
}

TEST(CheckReport, PluginText) {
  std::vector<TServiceData> items{Item(tstPortScanner, "A", "22,80", "TF"),
                                  Item(tstImportStatusDef, "ImportStatus", "", "T"),
                                  Item(tstHttpAlive, "B", "", "F"), Item(tstHttpAlive, "C", "", "T")};
  const std::string text = ReportText(items);
  EXPECT_EQ(text.substr(0, text.find('\n')), "VEXILOR CRITICAL - 2 of 3 items down: A, B");
  EXPECT_EQ(ReportText({items.back()}).substr(0, 24), "VEXILOR OK - 1 items up\n");
}

TEST(CheckTool, LoadsAndPrintsJson) {
  vxtest::TempDir dir;
  const std::string ini = dir.write("v.ini",
                                    "[Options]\nAlign=right\nAutoHide=1\n[Web]\nTitle=Sites\n"
                                    "Server1=Shop;http://127.0.0.1:1/alive\nServer2=Mail;mx:25,143\n"
                                    "ImportStatus=http://127.0.0.1:1/s\n");
  const auto r = RunCheck({"--config", ini, "--passes", "0", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["ConfigFileName"], ini);
  EXPECT_EQ(j["OptionAlign"], "RIGHT");
  EXPECT_EQ(j["OptionAutoHide"], true);
  EXPECT_EQ(j["OptionWidth"], 192);
  EXPECT_EQ(j["LoopCounter"], 0);
  ASSERT_EQ(j["ServiceList"].size(), 3u);
  EXPECT_EQ(j["ServiceList"][0]["ServiceType"], "tstHttpAlive");
  EXPECT_EQ(j["ServiceList"][0]["Group"], "Sites");
  EXPECT_EQ(j["ServiceList"][1]["Port"], "25,143");
  EXPECT_EQ(j["ServiceList"][1]["Status"], "TT");
  EXPECT_EQ(j["ServiceList"][2]["Title"], "ImportStatus");
  const auto plain = RunCheck({"--config", ini, "--passes", "0"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "VEXILOR OK - 2 items up");
}

TEST(CheckTool, ErrorsExitWithThreeAndSaySo) {
  vxtest::TempDir dir;
  const auto folder = RunCheck({"--config", dir.path(), "--passes", "0"});
  EXPECT_EQ(folder.exitCode, 3);
  EXPECT_NE(folder.err.find(dir.path()), std::string::npos) << folder.err;
  const std::vector<std::vector<std::string>> bad{
      {"--passes"}, {"--passes", "-1"}, {"--passes", "x"}, {"--bogus"}, {"--config"}};
  for (const auto& args : bad) {
    const auto r = RunCheck(args);
    EXPECT_EQ(r.exitCode, 3) << args[0];
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << args[0];
  }
}

TEST(CheckTool, WithoutConfigUsesThePerUserFileAndCopiesTheTemplate) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const auto mine = RunCheck({"--passes", "0", "--json"});
  ASSERT_EQ(mine.exitCode, 0);
  const auto j = nlohmann::json::parse(mine.out);
  EXPECT_EQ(j["ConfigFileName"], dir.path() + "/Tallomir/Vexilor/Vexilor.ini");
  EXPECT_FALSE(j["ServiceList"].empty());  // the bundled sample
}

}  // namespace
