// The reports of vexilor-check, and the tool's loading, arguments and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/ConfigLoader.h"
#include "core/WatchItem.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/ReportShape.h"
#include "tools/CheckReport.h"

namespace {

// Runs vexilor-check with arguments.
vxtest::ProgramRun runCheck(const std::vector<std::string>& args) {
  // The path comes from buildProgram, so the tool runs from the build's bin folder.
  return vxtest::runProgram(vxtest::buildProgram("vexilor-check"), args);
}

// Builds an item with fixed group "G" and target "h"; only kind, title, ports and status vary
// between cases.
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

// Port lists take one status letter each: "T" for "22,80" is short and counts as down; an "F"
// anywhere beats "?"; only upper-case "T" means up; a sensor source is shown only when it is down.
TEST(CheckReport, StateRules) {
  using S = ItemState;
  struct Case {
    WatchItem item;
    ItemState state;
    bool shown;
  } cases[] = {
      {item(ItemKind::TcpPorts, "ok", "22,80", "TT"), S::Up, true},
      {item(ItemKind::TcpPorts, "one down", "22,80", "TF"), S::Down, true},
      {item(ItemKind::TcpPorts, "short status", "22,80", "T"), S::Down, true},
      {item(ItemKind::TcpPorts, "not checked", "22,80", "??"), S::Unknown, true},
      {item(ItemKind::TcpPorts, "partly checked", "22,80", "T?"), S::Unknown, true},
      {item(ItemKind::TcpPorts, "down beats not checked", "22,80", "?F"), S::Down, true},
      {item(ItemKind::TcpPorts, "no ports, no status", "", ""), S::Unknown, true},
      {item(ItemKind::HttpAlive, "alive", "", "T"), S::Up, true},
      {item(ItemKind::HttpAlive, "lower t", "", "t"), S::Down, true},
      {item(ItemKind::HttpAlive, "empty status", "", ""), S::Unknown, true},
      {item(ItemKind::Sensor, "sensor", "", "F"), S::Down, true},
      {item(ItemKind::SensorSource, "dead source", "", "F"), S::Down, true},
      {item(ItemKind::SensorSource, "source", "", "T"), S::Up, false},
      {item(ItemKind::SensorSource, "new source", "", "?"), S::Unknown, false},
  };
  for (const auto& c : cases) {
    // The title in the failure message names the failing case.
    EXPECT_EQ(itemState(c.item), c.state) << c.item.title;
    EXPECT_EQ(isItemShown(c.item), c.shown) << c.item.title;
  }
}

// The sensor source that is up is hidden and uncounted, so the summary counts 3 items, and the
// down ones are listed in input order.
TEST(CheckReport, PluginText) {
  std::vector<WatchItem> items{item(ItemKind::TcpPorts, "A", "22,80", "TF"),
                               item(ItemKind::SensorSource, "ImportStatus", "", "T"),
                               item(ItemKind::HttpAlive, "B", "", "F"),
                               item(ItemKind::HttpAlive, "C", "", "T")};
  const std::string text = reportText(items);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "VEXILOR CRITICAL - 2 of 3 items down: A, B | up=1 down=2 unknown=0");
  EXPECT_EQ(countItems(items, ItemState::Down), 2);
  // The expected text is 48 characters including its "\n", so the summary line ends right there.
  EXPECT_EQ(reportText({items.back()}).substr(0, 48),
            "VEXILOR OK - 1 items up | up=1 down=0 unknown=0\n");
  const std::vector<WatchItem> unchecked{item(ItemKind::HttpAlive, "C", "", "T"),
                                         item(ItemKind::HttpAlive, "D", "", "?")};
  const std::string u = reportText(unchecked);
  EXPECT_EQ(u.substr(0, u.find('\n')),
            "VEXILOR UNKNOWN - 1 of 2 items not checked: D | up=1 down=0 unknown=1");
  // The summary line stays one line, and a "|" in a title cannot start the performance data.
  const std::string hostile = reportText({item(ItemKind::HttpAlive, "a|b\nc", "", "F")});
  EXPECT_EQ(hostile.substr(0, hostile.find('\n')),
            "VEXILOR CRITICAL - 1 of 1 items down: a/b c | up=0 down=1 unknown=0");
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
  // "22,,80" has three comma-separated fields and "TTT" has three letters, so it is up; "new" with
  // "?" is unknown and shows up as null.
  const std::vector<WatchItem> items{
      item(ItemKind::TcpPorts, "up", "22,,80", "TTT"),
      item(ItemKind::TcpPorts, "short", "22,80", "T"),
      web,
      item(ItemKind::SensorSource, "ImportStatus", "", "F"),
      item(ItemKind::Sensor, "disk", "", "t"),
      item(ItemKind::HttpAlive, "new", "", "?"),
  };
  const auto j = nlohmann::json::parse(reportJson(settings, 7, items));
  vxtest::expectReportShape(j);
  vxtest::expectUpAgreesWithText(j, reportText(items));

  EXPECT_EQ(j["config"], "/etc/v.ini");
  EXPECT_EQ(j["passes"], 7);
  EXPECT_EQ(j["options"], nlohmann::json::parse(R"({"align":"RIGHT","width":250,"autoHide":true,)"
                                                R"("timeout":300,"checkInterval":5000})"));
  ASSERT_EQ(j["items"].size(), items.size());
  std::vector<std::string> kinds, up;
  for (const auto& i : j["items"]) {
    kinds.push_back(i["kind"]);
    // dump turns true, false and null into text, so a single vector compares the three-valued
    // result.
    up.push_back(i["up"].dump());
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"tcp", "tcp", "http", "sensor-source", "sensor", "http"}));
  EXPECT_EQ(up, (std::vector<std::string>{"true", "false", "true", "false", "false", "null"}));
  EXPECT_EQ(j["items"][0]["ports"], "22,,80");
  EXPECT_EQ(j["items"][1]["status"], "T");
  EXPECT_EQ(j["items"][2]["ports"], "");
  // Only the prefix is checked, since the \xff byte need not come back as it went in.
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
  ASSERT_EQ(r.exitCode, 3) << r.out;  // nothing checked: unknown, not up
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
  // Two ports, so two unchecked letters.
  EXPECT_EQ(j["items"][1]["status"], "??");
  EXPECT_TRUE(j["items"][1]["up"].is_null());
  EXPECT_EQ(j["items"][2]["kind"], "sensor-source");
  EXPECT_EQ(j["items"][2]["title"], "ImportStatus");
  const auto plain = runCheck({"--config", ini, "--passes", "0"});
  EXPECT_EQ(plain.exitCode, 3);
  // The hidden sensor source leaves 2 items in the text, both unchecked, so the exit code is 3.
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')),
            "VEXILOR UNKNOWN - 2 of 2 items not checked: Shop, Mail | up=0 down=0 unknown=2");
  vxtest::expectUpAgreesWithText(j, plain.out);
}

// Each failure below must give exit code 3 and name the cause on standard error.
TEST(CheckTool, ErrorsExitWithThreeAndSaySo) {
  vxtest::TempDir dir;
  // A named file that is missing, or a dangling link, is no empty board.
  const std::string dangling = dir.path() + "/dangling.ini";
  std::filesystem::create_symlink(dir.path() + "/gone.ini", dangling);
  for (const std::string& named : {dir.path() + "/absent.ini", dangling}) {
    const auto r = runCheck({"--config", named, "--passes", "0"});
    EXPECT_EQ(r.exitCode, 3) << named;
    EXPECT_EQ(r.out, "") << named;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  }
  // A report that cannot be written is a failure, not an empty success.
  const std::string ini = dir.write("v.ini", "[G]\nServer=A;127.0.0.1:1\n");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--json"}, std::vector<std::string>{}}) {
    std::vector<std::string> args{"--config", ini, "--passes", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Writes to /dev/full fail, so each report format, JSON and plain text, must fail instead of
    // exiting 0.
    const auto full =
        vxtest::runProgramWithOutput(vxtest::buildProgram("vexilor-check"), args, "/dev/full");
    EXPECT_EQ(full.exitCode, 3);
    EXPECT_NE(full.err.find("cannot be written"), std::string::npos) << full.err;
  }
  // The image path is written to /dev/full as well and must be named in the error.
  const auto png = runCheck({"--config", ini, "--passes", "0", "--png", "/dev/full"});
  EXPECT_EQ(png.exitCode, 3);
  EXPECT_NE(png.err.find("/dev/full"), std::string::npos) << png.err;

  // A folder given as the config file is an error, not an empty board.
  const auto folder = runCheck({"--config", dir.path(), "--passes", "0"});
  EXPECT_EQ(folder.exitCode, 3);
  EXPECT_NE(folder.err.find(dir.path()), std::string::npos) << folder.err;
  // Missing values, a negative or non-numeric pass count and an unknown option each give exit code
  // 3 with the usage text.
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
  // The tool's per-user file is looked up below XDG_CONFIG_HOME, which points at the temporary
  // folder here.
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const auto mine = runCheck({"--passes", "0", "--json"});
  ASSERT_EQ(mine.exitCode, 3);  // loaded, not checked
  const auto j = nlohmann::json::parse(mine.out);
  EXPECT_EQ(j["config"], dir.path() + "/Tallomir/Vexilor/Vexilor.ini");
  // A non-empty list shows that the template was copied into place and then loaded.
  EXPECT_FALSE(j["items"].empty());  // the bundled sample
}

}  // namespace
