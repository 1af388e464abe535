// The reports of vexilor-check, and the tool's loading, arguments and errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ConfigLoader.h"
#include "core/WatchItem.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/ReportShape.h"
#include "tools/CheckReport.h"

namespace {

// Runs vexilor-check with arguments.
vxtest::ProgramRun runCheck(const std::vector<std::string>& args) {
  return vxtest::runProgram(vxtest::buildProgram("vexilor-check"), args);
}

WatchItem item(ItemKind kind, const std::string& title, const std::string& ports,
               const std::string& status) {
  WatchItem i;
  i.kind = kind;
  i.group = "G";
  i.title = title;
  i.target = "h";
  i.ports = ports;
  i.status = status;
  return i;
}

TEST(CheckReport, DownRules) {
  struct Case {
    WatchItem item;
    bool down;
  } cases[] = {
      {item(ItemKind::TcpPorts, "ok", "22,80", "TT"), false},
      {item(ItemKind::TcpPorts, "one down", "22,80", "TF"), true},
      {item(ItemKind::TcpPorts, "short status", "22,80", "T"), true},
      {item(ItemKind::TcpPorts, "no ports", "", ""), false},
      {item(ItemKind::HttpAlive, "alive", "", "T"), false},
      {item(ItemKind::HttpAlive, "lower t", "", "t"), true},
      {item(ItemKind::HttpAlive, "empty status", "", ""), false},
      {item(ItemKind::Sensor, "sensor", "", "F"), true},
      {item(ItemKind::SensorSource, "source", "", "F"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isItemDown(c.item), c.down) << c.item.title;
}

TEST(CheckReport, PluginText) {
  std::vector<WatchItem> items{item(ItemKind::TcpPorts, "A", "22,80", "TF"),
                               item(ItemKind::SensorSource, "ImportStatus", "", "T"),
                               item(ItemKind::HttpAlive, "B", "", "F"),
                               item(ItemKind::HttpAlive, "C", "", "T")};
  const std::string text = reportText(items);
  EXPECT_EQ(text.substr(0, text.find('\n')), "VEXILOR CRITICAL - 2 of 3 items down: A, B");
  EXPECT_EQ(countDown(items), 2);
  EXPECT_EQ(reportText({items.back()}).substr(0, 24), "VEXILOR OK - 1 items up\n");
}

// Every kind, the options as given, and "up" by the shared rule of down: a TCP
// status shorter than its port list is down in the JSON as in the text.
TEST(CheckReport, JsonSchemaAndUpAgreeWithTheText) {
  Settings settings;
  settings.align = "RIGHT";
  settings.width = 250;
  settings.autoHide = true;
  settings.timeout = 300;
  settings.checkInterval = 5000;
  settings.configFile = "/etc/v.ini";
  WatchItem web = item(ItemKind::HttpAlive, "web", "", "T");
  web.ports = "80";           // only TCP items report their ports
  web.message = "fine \xff";  // bytes from the network need not be UTF-8
  const std::vector<WatchItem> items{
      item(ItemKind::TcpPorts, "up", "22,,80", "TTT"),
      item(ItemKind::TcpPorts, "short", "22,80", "T"),
      web,
      item(ItemKind::SensorSource, "ImportStatus", "", "F"),
      item(ItemKind::Sensor, "disk", "", "t"),
  };
  const auto j = nlohmann::json::parse(reportJson(settings, 7, items));
  vxtest::expectReportShape(j);
  vxtest::expectUpAgreesWithText(j, reportText(items));

  EXPECT_EQ(j["config"], "/etc/v.ini");
  EXPECT_EQ(j["passes"], 7);
  EXPECT_EQ(j["options"], nlohmann::json::parse(R"({"align":"RIGHT","width":250,"autoHide":true,)"
                                                R"("timeout":300,"checkInterval":5000})"));
  ASSERT_EQ(j["items"].size(), items.size());
  std::vector<std::string> kinds;
  std::vector<bool> up;
  for (const auto& i : j["items"]) {
    kinds.push_back(i["kind"]);
    up.push_back(i["up"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"tcp", "tcp", "http", "sensor-source", "sensor"}));
  EXPECT_EQ(up, (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ(j["items"][0]["ports"], "22,,80");
  EXPECT_EQ(j["items"][1]["status"], "T");
  EXPECT_EQ(j["items"][2]["ports"], "");
  EXPECT_EQ(j["items"][2]["message"].get<std::string>().rfind("fine ", 0), 0u);
  EXPECT_EQ(j["items"][4]["message"], "");
}

TEST(CheckTool, LoadsAndPrintsJson) {
  vxtest::TempDir dir;
  const std::string ini =
      dir.write("v.ini",
                "[Options]\nAlign=right\nAutoHide=1\n[Web]\nTitle=Sites\n"
                "Server1=Shop;http://127.0.0.1:1/alive\nServer2=Mail;mx:25,143\n"
                "ImportStatus=http://127.0.0.1:1/s\n");
  const auto r = runCheck({"--config", ini, "--passes", "0", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  vxtest::expectReportShape(j);
  EXPECT_EQ(j["config"], ini);
  EXPECT_EQ(j["options"]["align"], "RIGHT");
  EXPECT_EQ(j["options"]["autoHide"], true);
  EXPECT_EQ(j["options"]["width"], 192);
  EXPECT_EQ(j["passes"], 0);
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["kind"], "http");
  EXPECT_EQ(j["items"][0]["group"], "Sites");
  EXPECT_EQ(j["items"][0]["target"], "http://127.0.0.1:1/alive");
  EXPECT_EQ(j["items"][1]["kind"], "tcp");
  EXPECT_EQ(j["items"][1]["target"], "mx");
  EXPECT_EQ(j["items"][1]["ports"], "25,143");
  EXPECT_EQ(j["items"][1]["status"], "TT");
  EXPECT_EQ(j["items"][2]["kind"], "sensor-source");
  EXPECT_EQ(j["items"][2]["title"], "ImportStatus");
  const auto plain = runCheck({"--config", ini, "--passes", "0"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "VEXILOR OK - 2 items up");
  vxtest::expectUpAgreesWithText(j, plain.out);
}

TEST(CheckTool, ErrorsExitWithThreeAndSaySo) {
  vxtest::TempDir dir;
  const auto folder = runCheck({"--config", dir.path(), "--passes", "0"});
  EXPECT_EQ(folder.exitCode, 3);
  EXPECT_NE(folder.err.find(dir.path()), std::string::npos) << folder.err;
  const std::vector<std::vector<std::string>> bad{
      {"--passes"}, {"--passes", "-1"}, {"--passes", "x"}, {"--bogus"}, {"--config"}};
  for (const auto& args : bad) {
    const auto r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << args[0];
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << args[0];
  }
}

TEST(CheckTool, WithoutConfigUsesThePerUserFileAndCopiesTheTemplate) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const auto mine = runCheck({"--passes", "0", "--json"});
  ASSERT_EQ(mine.exitCode, 0);
  const auto j = nlohmann::json::parse(mine.out);
  EXPECT_EQ(j["config"], dir.path() + "/Tallomir/Vexilor/Vexilor.ini");
  EXPECT_FALSE(j["items"].empty());  // the bundled sample
}

}  // namespace
