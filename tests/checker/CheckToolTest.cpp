// The reports of vexilor-check, and the tool's loading, arguments and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/ConfigLoader.h"
#include "model/WatchItem.h"
#include "probe/HttpGet.h"
#include "tests/support/TestSupport.h"
#include "tests/checker/ReportShape.h"
#include "tests/checker/ToolSupport.h"
#include "checker/CheckReport.h"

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
    EXPECT_EQ(itemState(c.item), c.state) << c.item.title;
    EXPECT_EQ(isItemShown(c.item), c.shown) << c.item.title;
  }
}

TEST(CheckReport, PluginText) {
  std::vector<WatchItem> items{item(ItemKind::TcpPorts, "A", "22,80", "TF"),
                               item(ItemKind::SensorSource, "ImportStatus", "", "T"),
                               item(ItemKind::HttpAlive, "B", "", "F"),
                               item(ItemKind::HttpAlive, "C", "", "T")};
  const std::string text = reportText(items);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "VEXILOR CRITICAL - 2 of 3 items down: A, B | up=1 down=2 unknown=0 acknowledged=0");
  EXPECT_EQ(countItems(items, ItemState::Down), 2);
  EXPECT_EQ(reportText({items.back()}).substr(0, 62),
            "VEXILOR OK - 1 item up | up=1 down=0 unknown=0 acknowledged=0\n");
  // Every item line starts with its state, a source's too: "^DOWN" finds them all.
  WatchItem deadSource = item(ItemKind::SensorSource, "ImportStatus", "", "F");
  deadSource.message = "refused";
  const std::string sources = reportText(
      {deadSource, item(ItemKind::SensorSource, "ImportStatus", "", "T"),
       item(ItemKind::SensorSource, "ImportStatus", "", "?")});
  EXPECT_EQ(sources.substr(sources.find('\n') + 1),
            "DOWN [G] import h - refused\nUP   [G] import h\n?    [G] import h\n");
  EXPECT_EQ(sources.substr(0, sources.find(':')), "VEXILOR CRITICAL - 1 of 1 item down");
  const std::vector<WatchItem> unchecked{item(ItemKind::HttpAlive, "C", "", "T"),
                                         item(ItemKind::HttpAlive, "D", "", "?")};
  const std::string u = reportText(unchecked);
  EXPECT_EQ(u.substr(0, u.find('\n')),
            "VEXILOR UNKNOWN - 1 of 2 items not checked: D | up=1 down=0 unknown=1 acknowledged=0");
  // The summary line stays one line, and a "|" in a title cannot start the performance data.
  const std::string hostile = reportText({item(ItemKind::HttpAlive, "a|b\nc", "", "F")});
  EXPECT_EQ(hostile.substr(0, hostile.find('\n')),
            "VEXILOR CRITICAL - 1 of 1 item down: a/b c | up=0 down=1 unknown=0 acknowledged=0");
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
      item(ItemKind::HttpAlive, "new", "", "?"),
  };
  const auto j = nlohmann::json::parse(reportJson(settings, 7, items));
  vxtest::expectReportShape(j);
  vxtest::expectUpAgreesWithText(j, reportText(items));

  EXPECT_EQ(j["config"], "/etc/v.ini");
  EXPECT_EQ(j["passes"], 7);
  EXPECT_EQ(j["options"], nlohmann::json::parse(R"({"align":"RIGHT","width":250,"autoHide":true,)"
                                                R"("timeout":300,"checkInterval":5000,)"
                                                R"("retries":0,"maxInFlight":64})"));
  ASSERT_EQ(j["items"].size(), items.size());
  std::vector<std::string> kinds, up;
  for (const auto& i : j["items"]) {
    kinds.push_back(i["kind"]);
    up.push_back(i["up"].dump());
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"tcp", "tcp", "http", "sensor-source", "sensor", "http"}));
  EXPECT_EQ(up, (std::vector<std::string>{"true", "false", "true", "false", "false", "null"}));
  EXPECT_EQ(j["items"][0]["ports"], "22,,80");
  EXPECT_EQ(j["items"][1]["status"], "T");
  EXPECT_EQ(j["items"][2]["ports"], "");
  EXPECT_EQ(j["items"][2]["message"].get<std::string>().rfind("fine ", 0), 0u);
  EXPECT_EQ(j["items"][4]["message"], "");
}

// Each probed item reports the time-out, retries and interval in force: its
// own, else its kind's default (a port's Timeout, 200 ms when that is 0 or
// less; the HTTP limit) and CheckInterval.
TEST(CheckReport, SettingsInForcePerItem) {
  const long http = httpLimits().totalMs;
  const auto own = [](WatchItem i, int timeoutMs, int retries, int everyMs) {
    i.timeoutMs = timeoutMs;
    i.retries = retries;
    i.everyMs = everyMs;
    return i;
  };
  const struct {
    int timeout;  // [Options] Timeout
    WatchItem item;
    nlohmann::json inForce;  // [timeout, retries, every], or null: none reported
  } cases[] = {
      {300, own(item(ItemKind::TcpPorts, "own", "22", "?"), 500, 2, 30000), {500, 2, 30000}},
      {300, own(item(ItemKind::TcpPorts, "defaults", "22", "?"), 0, 1, -1), {300, 1, 5000}},
      {0, item(ItemKind::TcpPorts, "no timeout", "22", "?"), {200, 0, 5000}},
      {-7, item(ItemKind::TcpPorts, "negative timeout", "22", "?"), {200, 0, 5000}},
      {300, item(ItemKind::HttpAlive, "alive", "", "?"), {http, 0, 5000}},
      {300, own(item(ItemKind::WebPage, "page", "", "?"), 3000, 0, 0), {3000, 0, 0}},
      {300, own(item(ItemKind::SensorSource, "source", "", "F"), 0, 3, 60000), {http, 3, 60000}},
      {300, item(ItemKind::Sensor, "sensor", "", "T"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.title);
    Settings settings;
    settings.timeout = c.timeout;
    settings.checkInterval = 5000;
    const auto j = nlohmann::json::parse(reportJson(settings, 1, {c.item}));
    vxtest::expectReportShape(j);
    const auto& i = j["items"][0];
    if (c.inForce.is_null()) {
      EXPECT_FALSE(i.contains("timeout") || i.contains("retries") || i.contains("every"));
    } else {
      EXPECT_EQ(nlohmann::json::array({i["timeout"], i["retries"], i["every"]}), c.inForce);
    }
  }
}

// Acknowledged items count apart, neither up nor down, in every report.
TEST(CheckReport, AcknowledgedItemsCountApart) {
  WatchItem tcp = item(ItemKind::TcpPorts, "A", "22,,80,443", "TTFF");
  tcp.message = "80, 443 refused";
  tcp.portResults = {{"22", 22, true, "", false},
                     {"80", 80, false, "refused", true},
                     {"443", 443, false, "refused", true}};
  tcp.ack = AckMark{AckScope::Item, "", "ann", 1'700'000'000'000, 0, "swap"};
  WatchItem sensor = item(ItemKind::Sensor, "fan", "", "F");
  sensor.ack = AckMark{AckScope::Group, "", "bob", 1'700'000'000'000, 1'700'000'360'000, ""};
  const WatchItem web = item(ItemKind::HttpAlive, "B", "", "T");
  const WatchItem sick = item(ItemKind::HttpAlive, "C", "", "F");

  const std::string ok = reportText({tcp, web, sensor});
  EXPECT_EQ(ok.substr(0, ok.find('\n')),
            "VEXILOR OK - 1 item up, 2 acknowledged | up=1 down=0 unknown=0 acknowledged=2");
  EXPECT_NE(ok.find("\nACK  [G] A - h ports 22,,80,443 status TTFF - 80, 443 refused - "
                    "acknowledged by ann until up - swap\n"),
            std::string::npos)
      << ok;
  EXPECT_NE(ok.find("\nACK  [G] fan - h - silenced by bob until " +
                    localTimeText(1'700'000'360'000) + "\n"),
            std::string::npos)
      << ok;
  const std::vector<WatchItem> items{tcp, web, sick, sensor};
  const auto j = nlohmann::json::parse(reportJson(Settings(), 1, items));
  vxtest::expectReportShape(j);
  vxtest::expectUpAgreesWithText(j, reportText(items));
  EXPECT_EQ(j["items"][0]["ack"], nlohmann::json::parse(R"({"by":"ann","at":1700000000.0,)"
                                                        R"("until":null,"note":"swap","scope":"item"})"));
  EXPECT_EQ(j["items"][3]["ack"]["until"], 1700000360.0);
  EXPECT_FALSE(j["items"][2].contains("ack"));

  // Each port's gauge follows its own result (an empty entry has none).
  tcp.ack.reset();
  tcp.portResults[2].acknowledged = false;
  const std::string p = reportPrometheus({tcp, sick}, 1, 0);
  for (const auto& [port, want] : {std::pair{"22", 0}, {"80", 1}, {"443", 0}})
    EXPECT_NE(p.find("vexilor_acknowledged{group=\"G\",title=\"A\",kind=\"tcp\",target=\"h\",port=\"" +
                     std::string(port) + "\"} " + std::to_string(want) + "\n"),
              std::string::npos)
        << port << "\n" << p;
  EXPECT_NE(p.find("vexilor_acknowledged{group=\"G\",title=\"C\",kind=\"http\",target=\"h\"} 0\n"),
            std::string::npos)
      << p;
}

// Texts from the network or the file cannot forge lines, start performance
// data or carry NULs in the plain report: on every line, control characters
// become spaces and "|" becomes "/".
TEST(CheckReport, PlainTextCannotBeForged) {
  WatchItem sensor = item(ItemKind::Sensor, std::string("disk\nVEXILOR OK - injected\0x", 28),
                          "", "F");
  sensor.message = "a|b\rc\x7f\xc2\x85" "d";  // CR, DEL and the C1 "next line"
  WatchItem tcp = item(ItemKind::TcpPorts, "t", "22", "F");
  tcp.group = "G\n|x";
  tcp.target = "h\tost";
  const std::string text = reportText({sensor, tcp});
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0],
            "VEXILOR CRITICAL - 2 of 2 items down: disk VEXILOR OK - injected x, t | up=0 down=2 "
            "unknown=0 acknowledged=0");
  EXPECT_EQ(lines[1], "DOWN [G] disk VEXILOR OK - injected x - h - a/b c  d");
  EXPECT_EQ(lines[2], "DOWN [G /x] t - h ost ports 22 status F");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find('|'), std::string::npos) << lines[i];
    for (char c : lines[i]) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << lines[i];
  }
}

// The password of a URL is "***" in every report; the item keeps it for requests.
TEST(CheckReport, PasswordsAreHiddenInEveryReport) {
  WatchItem web = item(ItemKind::HttpAlive, "web", "", "F");
  web.target = "http://monitor:S3cretPw@host/alive";
  WatchItem source = item(ItemKind::SensorSource, "ImportStatus", "", "F");
  source.target = "https://monitor:S3cretPw@host/sensors";
  WatchItem sensor = item(ItemKind::Sensor, "disk", "", "T");
  sensor.target = source.target;
  const std::vector<WatchItem> items{web, source, sensor};
  const std::string reports[] = {reportText(items), reportJson(Settings(), 1, items),
                                 reportPrometheus(items, 1, 0)};
  for (const std::string& r : reports) {
    EXPECT_EQ(r.find("S3cretPw"), std::string::npos) << r;
    EXPECT_NE(r.find("http://monitor:***@host/alive"), std::string::npos) << r;
    EXPECT_NE(r.find("https://monitor:***@host/sensors"), std::string::npos) << r;
  }
}

// An empty port entry is no port: it has no sample of its own.
TEST(CheckReport, PrometheusHasNoSampleForAnEmptyPortEntry) {
  const std::string p = reportPrometheus({item(ItemKind::TcpPorts, "t", "22,,80,", "TTFT")}, 1, 0);
  EXPECT_NE(p.find("port=\"22\"} 1"), std::string::npos) << p;
  EXPECT_NE(p.find("port=\"80\"} 0"), std::string::npos) << p;
  EXPECT_EQ(p.find("port=\"\""), std::string::npos) << p;
}

TEST(CheckTool, LoadsAndPrintsJson) {
  vxtest::TempDir dir;
  const std::string ini =
      dir.write("v.ini",
                "[Options]\nAlign=right\nAutoHide=1\nRetries=2\nMaxInFlight=16\n"
                "[Web]\nTitle=Sites\n"
                "Server1=Shop;http://127.0.0.1:1/alive\nServer2=Mail;mx:25,143;timeout=1s;every=0\n"
                "ImportStatus=http://127.0.0.1:1/s;retries=0;every=1m\n");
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
  EXPECT_EQ(j["items"][1]["status"], "??");
  EXPECT_TRUE(j["items"][1]["up"].is_null());
  EXPECT_EQ(j["items"][2]["kind"], "sensor-source");
  EXPECT_EQ(j["items"][2]["title"], "ImportStatus");
  EXPECT_EQ(j["items"][2]["target"], "http://127.0.0.1:1/s");
  // The options and each item's settings in force.
  EXPECT_EQ(j["options"]["retries"], 2);
  EXPECT_EQ(j["options"]["maxInFlight"], 16);
  std::vector<std::vector<int>> inForce;
  for (const auto& i : j["items"]) inForce.push_back({i["timeout"], i["retries"], i["every"]});
  EXPECT_EQ(inForce,
            (std::vector<std::vector<int>>{{10000, 2, 1000}, {1000, 2, 0}, {10000, 0, 60000}}));
  const auto plain = runCheck({"--config", ini, "--passes", "0"});
  EXPECT_EQ(plain.exitCode, 3);
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')),
            "VEXILOR UNKNOWN - 2 of 2 items not checked: Shop, Mail | up=0 down=0 unknown=2 acknowledged=0");
  vxtest::expectUpAgreesWithText(j, plain.out);
}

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
    const auto full =
        vxtest::runProgramWithOutput(vxtest::buildProgram("vexilor-check"), args, "/dev/full");
    EXPECT_EQ(full.exitCode, 3);
    EXPECT_NE(full.err.find("cannot be written"), std::string::npos) << full.err;
  }
  const auto png = runCheck({"--config", ini, "--passes", "0", "--png", "/dev/full"});
  EXPECT_EQ(png.exitCode, 3);
  EXPECT_NE(png.err.find("/dev/full"), std::string::npos) << png.err;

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
  // Spans over ten years are refused with the bound named.
  const std::vector<std::vector<std::string>> tooLong{
      {"--history", "--since", "3651d"},
      {"--history", "--since", "87601h"},
      {"--ack", "G/A", "--for", "3651d", "--config", ini},
      {"--silence", "G", "--for", "5256001m", "--config", ini}};
  for (const auto& args : tooLong) {
    const auto r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << args[2];
    EXPECT_NE(r.err.find("at most 3650 days"), std::string::npos) << r.err;
  }
}

// A failed include is a down row that every report counts, and the body of a
// reply that is not 2xx is never taken as lines.
TEST(CheckTool, FailedIncludeIsDownInEveryReport) {
  vxtest::TempDir dir;
  vxtest::TcpListener open;
  vxtest::HttpServer http;
  http.serve("/moved", "Server=Up;127.0.0.1:" + open.portText() + "\n", 301, "text/plain");
  http.start();
  const std::string url = "http://reader:S3cretPw@127.0.0.1:" + std::to_string(http.port()) + "/moved";
  const std::string shown = "http://reader:***@127.0.0.1:" + std::to_string(http.port()) + "/moved";
  const std::string ini = dir.write(
      "v.ini", "[G]\nServer=Open;127.0.0.1:" + open.portText() + "\nImport=" + url + "\n");
  const auto text = runCheck({"--config", ini});
  EXPECT_EQ(text.exitCode, 2) << text.out;
  EXPECT_EQ(text.out.substr(0, text.out.find('\n')),
            "VEXILOR CRITICAL - 1 of 2 items down: " + shown + " | up=1 down=1 unknown=0 acknowledged=0");
  EXPECT_NE(text.out.find("HTTP 301"), std::string::npos) << text.out;
  const auto json = runCheck({"--config", ini, "--json"});
  EXPECT_EQ(json.exitCode, 2);
  const auto j = nlohmann::json::parse(json.out);
  vxtest::expectReportShape(j);
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][1]["kind"], "http");
  EXPECT_EQ(j["items"][1]["title"], shown);
  EXPECT_EQ(j["items"][1]["up"], false);
  const auto prom = runCheck({"--config", ini, "--prometheus"});
  EXPECT_EQ(prom.exitCode, 2);
  EXPECT_NE(prom.out.find("title=\"" + shown + "\",kind=\"http\",target=\"\"} 0"),
            std::string::npos)
      << prom.out;
  EXPECT_NE(prom.out.find("vexilor_items{state=\"down\"} 1"), std::string::npos);
  for (const auto* r : {&text, &json, &prom}) EXPECT_EQ(r->out.find("S3cretPw"), std::string::npos);
}

TEST(CheckTool, PassesUpToTheLargestNumber) {
  // Accepted: the run stops at the next argument's error, not at --passes.
  const auto largest = runCheck({"--passes", "9223372036854775807", "--bogus"});
  EXPECT_EQ(largest.exitCode, 3);
  EXPECT_NE(largest.err.find("\"--bogus\""), std::string::npos) << largest.err;
  const auto billion = runCheck({"--passes", "1000000000", "--bogus"});
  EXPECT_NE(billion.err.find("\"--bogus\""), std::string::npos) << billion.err;
  for (const char* tooLarge : {"9223372036854775808", "99999999999999999999999"}) {
    const auto r = runCheck({"--passes", tooLarge});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("--passes is at most 9223372036854775807."), std::string::npos) << r.err;
  }
}

TEST(CheckTool, LintNamesUnusedLinesWithAGuess) {
  vxtest::TempDir dir;
  const std::string bad = dir.write(
      "bad.ini", "[Option]\nCheckIntervall=500\n[Servers]\nSever8=A;h:1\nServer1=B;h:1\n");
  const auto r = runCheck({"--lint", "--config", bad});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, bad + ":1: [Option] - the section holds nothing the loader uses; did you mean "
                         "[Options]?\n" +
                       bad + ":2: CheckIntervall=500 - the key is not known; did you mean "
                             "CheckInterval in [Options]?\n" +
                       bad + ":4: Sever8=A;h:1 - the key is not known; did you mean Server8?\n" +
                       "3 lines not understood in " + bad + ".\n");
  const auto good = runCheck({"--config", dir.write("good.ini", "[G]\nServer=A;h:1\n"), "--lint"});
  EXPECT_EQ(good.exitCode, 0) << good.out;
  const auto missing = runCheck({"--lint", "--config", dir.path() + "/absent.ini"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("absent.ini"), std::string::npos);
  const auto mixed = runCheck({"--lint", "--json"});
  EXPECT_EQ(mixed.exitCode, 3);
  EXPECT_NE(mixed.err.find("usage:"), std::string::npos);
}

// The README's configuration example is a file the loader uses line by line,
// so that a reader may copy it as it stands.
TEST(CheckTool, TheReadmeExampleLintsClean) {
  std::ifstream in(std::string(VEXILOR_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  std::string line, example;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (line == "## Configuration") inSection = true;
    if (!inSection) continue;
    if (line.rfind("    ", 0) == 0)
      example += line.substr(4) + "\n";
    else if (!example.empty() && !line.empty())
      break;
  }
  ASSERT_NE(example.find("\nPage1=Shop;"), std::string::npos) << example;
  vxtest::TempDir dir;
  const auto r = runCheck({"--lint", "--config", dir.write("readme.ini", example)});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// Without --config, a per-user file that cannot be had is no empty "OK".
TEST(CheckTool, PerUserFileThatCannotBeHadExitsThree) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const std::string perUser = dir.path() + "/Tallomir/Vexilor/Vexilor.ini";
  dir.write("Tallomir", "a file where the folder should be");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--passes", "0"}, std::vector<std::string>{"--lint"}}) {
    const auto r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"" + perUser + "\" does not exist"), std::string::npos) << r.err;
  }
  std::filesystem::remove(dir.path() + "/Tallomir");
  std::filesystem::create_directories(dir.path() + "/Tallomir/Vexilor");
  std::filesystem::create_symlink(dir.path() + "/gone.ini", perUser);
  const auto dangling = runCheck({"--passes", "0"});
  EXPECT_EQ(dangling.exitCode, 3);
  EXPECT_NE(dangling.err.find(perUser), std::string::npos) << dangling.err;
  // A copy of the tool with no template beside it has nothing to copy.
  std::filesystem::remove(perUser);
  std::filesystem::create_directory(dir.path() + "/bin");
  const std::string lone = dir.path() + "/bin/vexilor-check";
  std::filesystem::copy_file(vxtest::buildProgram("vexilor-check"), lone);
  const auto noTemplate = vxtest::runProgram(lone, {"--passes", "0"});
  EXPECT_EQ(noTemplate.exitCode, 3) << noTemplate.out;
  EXPECT_NE(noTemplate.err.find("\"" + perUser + "\" does not exist, and there is no template"),
            std::string::npos)
      << noTemplate.err;
}

TEST(CheckTool, WithoutConfigUsesThePerUserFileAndCopiesTheTemplate) {
  vxtest::TempDir dir;
  vxtest::ScopedEnv env("XDG_CONFIG_HOME", dir.path());
  const auto mine = runCheck({"--passes", "0", "--json"});
  // The bundled sample watches nothing until it is edited: nothing can be
  // down (or unchecked) on a first run, and every line is understood.
  ASSERT_EQ(mine.exitCode, 0);
  const auto j = nlohmann::json::parse(mine.out);
  EXPECT_EQ(j["config"], dir.path() + "/Tallomir/Vexilor/Vexilor.ini");
  EXPECT_TRUE(j["items"].empty());
  EXPECT_EQ(runCheck({"--lint"}).exitCode, 0);
}

}  // namespace
