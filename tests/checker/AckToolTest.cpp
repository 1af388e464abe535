// vexilor-check and acknowledgements: --ack, --silence, --unack and --acks
// against real listeners on 127.0.0.1, and what the reports and the exit
// status make of them. Each test has a state folder (the history file) of its own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "store/SqliteDb.h"
#include "tests/support/TestSupport.h"
#include "tests/checker/ReportShape.h"
#include "tests/checker/ToolSupport.h"

using namespace vxtest;

namespace {

ProgramRun runCheck(const std::vector<std::string>& args) {
  return runProgram(buildProgram("vexilor-check"), args);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::multiset<std::string> lineSet(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AckTool : public ::testing::Test {
 protected:
  // [Servers] Mail: an open and a closed port; [Web] Site: the closed port.
  std::string config() {
    return m_dir.write("Vexilor.ini", "[Options]\nTimeout=500\nCheckInterval=50\n[Servers]\n"
                                      "Server1=Mail;127.0.0.1:" + m_open.portText() + "," +
                                          m_closed + "\n[Web]\nServer1=Site;127.0.0.1:" +
                                          m_closed + "\n");
  }
  ProgramRun check(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--config", m_ini});
    return runCheck(args);
  }
  nlohmann::json acks() {
    const ProgramRun r = runCheck({"--acks", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false)["acks"];
  }

  TempDir m_dir;
  ScopedEnv m_home{"XDG_CONFIG_HOME", m_dir.path()};
  ScopedEnv m_state{"XDG_STATE_HOME", m_dir.path() + "/state"};
  std::string m_file = m_dir.path() + "/state/vexilor/history.sqlite";
  TcpListener m_open;
  std::optional<ClosedPort> m_closedPort{std::in_place};
  std::string m_closed = m_closedPort->text();
  std::string m_ini = config();
};

// A down port acknowledged from a script counts apart in every report and
// does not make the run critical; once the port opens, the next run ends it.
TEST_F(AckTool, AcknowledgedPortUntilItIsUp) {
  const std::string port = "Servers/Mail:" + m_closed;
  const ProgramRun acked = check({"--ack", port, "--note", "disk swap"});
  ASSERT_EQ(acked.exitCode, 0) << acked.err;
  EXPECT_EQ(acked.out, "Acknowledged " + port + " until up: refused\n");
  const auto listed = acks();
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], port);
  EXPECT_EQ(listed[0]["scope"], "item");
  EXPECT_EQ(listed[0]["reason"], "refused");
  EXPECT_EQ(listed[0]["note"], "disk swap");
  EXPECT_TRUE(listed[0]["until"].is_null());
  EXPECT_NEAR(listed[0]["at"].get<double>(), nowSeconds(), 60);
  const ProgramRun text = runCheck({"--acks"});
  EXPECT_EQ(text.out.rfind(port + " - item - by ", 0), 0u) << text.out;
  EXPECT_TRUE(text.out.ends_with(" until up - refused - note: disk swap\n")) << text.out;

  // Web/Site stays down and alerts; Servers/Mail does not.
  const ProgramRun run = check();
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_EQ(firstLine(run.out), "VEXILOR CRITICAL - 1 of 2 items down (1 acknowledged): Site | "
                                "up=0 down=1 unknown=0 acknowledged=1");
  EXPECT_NE(run.out.find("\nACK  [Servers] Mail - "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" refused - acknowledged by "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" until up - disk swap\n"), std::string::npos) << run.out;
  const auto j = nlohmann::json::parse(check({"--json"}).out);
  expectReportShape(j);
  expectUpAgreesWithText(j, run.out);
  const auto& mail = j["items"][0];
  EXPECT_EQ(mail["up"], false);
  EXPECT_EQ(mail["ack"]["scope"], "item");
  EXPECT_EQ(mail["ack"]["note"], "disk swap");
  EXPECT_TRUE(mail["ack"]["until"].is_null());
  EXPECT_EQ(mail["portResults"][0]["acknowledged"], false);  // the open one
  EXPECT_EQ(mail["portResults"][1]["acknowledged"], true);
  EXPECT_FALSE(j["items"][1].contains("ack"));

  const std::string prom = m_dir.path() + "/vexilor.prom";
  EXPECT_EQ(check({"--prometheus", "--output", prom}).exitCode, 2);
  std::map<std::string, double> samples;  // "name|title|port" -> value
  for (const auto& s : parsePrometheus(prom))
    samples[s[2].get<std::string>() + "|" + s[3].value("title", s[3].value("state", "")) + "|" +
            s[3].value("port", "")] = s[4];
  EXPECT_EQ(samples["vexilor_up|Mail|" + m_closed], 0);
  EXPECT_EQ(samples["vexilor_acknowledged|Mail|" + m_closed], 1);
  EXPECT_EQ(samples["vexilor_acknowledged|Mail|" + m_open.portText()], 0);
  EXPECT_EQ(samples["vexilor_acknowledged|Site|" + m_closed], 0);
  EXPECT_EQ(samples["vexilor_items|acknowledged|"], 1);
  EXPECT_EQ(samples["vexilor_items|down|"], 1);

  // The port opens: all up, and the run ends the acknowledgement for good.
  m_closedPort.reset();
  TcpListener reopened(std::stoi(m_closed));
  const ProgramRun up = check();
  EXPECT_EQ(up.exitCode, 0) << up.out;
  EXPECT_EQ(firstLine(up.out), "VEXILOR OK - 2 items up | up=2 down=0 unknown=0 acknowledged=0");
  EXPECT_EQ(acks().size(), 0u);
}

// Silences cover a group, or everything, for a while; --unack ends them (and
// an item's name ends its ports' acknowledgements), and the run alerts again.
TEST_F(AckTool, SilenceAndUnack) {
  const ProgramRun silenced = check({"--silence", "Web", "--for", "1h", "--note", "kernel"});
  ASSERT_EQ(silenced.exitCode, 0) << silenced.err;
  EXPECT_TRUE(silenced.out.starts_with("Silenced Web until ")) << silenced.out;
  ASSERT_EQ(runCheck({"--ack", "Servers/Mail", "--for", "4h", "--config", m_ini}).exitCode, 0);
  ASSERT_EQ(check({"--ack", "Servers/Mail:" + m_closed}).exitCode, 0);

  const ProgramRun run = check();
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(firstLine(run.out),
            "VEXILOR OK - 0 items up, 2 acknowledged | up=0 down=0 unknown=0 acknowledged=2");
  EXPECT_NE(run.out.find("\nACK  [Web] Site - 127.0.0.1 ports " + m_closed + " status F - " +
                         m_closed + " refused - silenced by "),
            std::string::npos)
      << run.out;
  const auto j = nlohmann::json::parse(check({"--json"}).out);
  EXPECT_EQ(j["items"][1]["ack"]["scope"], "group");
  EXPECT_NEAR(j["items"][1]["ack"]["until"].get<double>(), nowSeconds() + 3600, 60);
  std::map<std::string, double> until;  // by name; -1: until up
  for (const auto& a : acks())
    until[a["name"]] = a["until"].is_null() ? -1 : a["until"].get<double>() - nowSeconds();
  ASSERT_EQ(until.size(), 3u);
  EXPECT_NEAR(until["Web"], 3600, 60);
  EXPECT_NEAR(until["Servers/Mail"], 4 * 3600, 60);
  EXPECT_EQ(until["Servers/Mail:" + m_closed], -1);

  const ProgramRun everything = check({"--silence", "*", "--for", "30m"});
  EXPECT_EQ(everything.exitCode, 0) << everything.err;
  struct Unack {
    std::string name;
    int exitCode;
    std::string out;
  } const unacks[] = {
      {"Servers/Mail", 0,
       "Ended the acknowledgement of Servers/Mail:" + m_closed +
           "\nEnded the acknowledgement of Servers/Mail\n"},
      {"Servers/Mail", 1, ""},
      {"*", 0, "Ended the silence of everything\n"},
      {"Web", 0, "Ended the silence of Web\n"},
      {"Web", 1, ""},
      {"Nobody/Nothing", 1, ""},
  };
  for (const Unack& u : unacks) {
    const ProgramRun r = runCheck({"--unack", u.name});
    EXPECT_EQ(r.exitCode, u.exitCode) << u.name << r.err;
    EXPECT_EQ(lineSet(r.out), lineSet(u.out)) << u.name;  // in the file's order
    if (u.exitCode == 1) {
      EXPECT_NE(r.err.find("nothing by the name " + u.name), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(acks().size(), 0u);
  const ProgramRun again = check();
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(firstLine(again.out), "VEXILOR CRITICAL - 2 of 2 items down: Mail, Site | "
                                  "up=0 down=2 unknown=0 acknowledged=0");
}

// A silence whose time has passed covers nothing; a file that cannot be read
// acknowledges nothing (the run is not green by doubt) and --acks says so.
TEST_F(AckTool, ExpiredOrUnreadableAcknowledgeNothing) {
  ASSERT_EQ(check({"--silence", "*", "--for", "1m"}).exitCode, 0);
  ASSERT_EQ(check().exitCode, 0);
  {
    SqliteConnection db;
    db.open(m_file, SQLITE_OPEN_READWRITE, 1000);
    db.exec(("UPDATE acks SET until = " +
             std::to_string(static_cast<long long>(nowSeconds() * 1000) - 1000))
                .c_str());
  }
  const ProgramRun expired = check();
  EXPECT_EQ(expired.exitCode, 2) << expired.out;
  EXPECT_NE(expired.out.find("acknowledged=0\n"), std::string::npos) << expired.out;
  EXPECT_EQ(acks().size(), 0u);

  ASSERT_EQ(check({"--silence", "*", "--for", "1h"}).exitCode, 0);
  std::filesystem::remove(m_file + "-wal");
  std::filesystem::remove(m_file + "-shm");
  m_dir.write("state/vexilor/history.sqlite", std::string(8192, 'Z'));
  const ProgramRun unreadable = check();
  EXPECT_EQ(unreadable.exitCode, 2) << unreadable.out;
  EXPECT_NE(unreadable.err.find("Nothing counts as acknowledged."), std::string::npos)
      << unreadable.err;
  for (const auto& args : {std::vector<std::string>{"--acks"}, {"--unack", "*"}}) {
    const ProgramRun r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << args[0];
    EXPECT_NE(r.err.find(m_file), std::string::npos) << r.err;
  }
}

// What cannot be done is refused with exit 3 and a sentence, and writes nothing.
TEST_F(AckTool, RefusedRequests) {
  const std::string mail = "Servers/Mail";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--ack", mail + ":" + m_open.portText()}, mail + ":" + m_open.portText() +
                                                      " is up; only a down item can be acknowledged"},
      {{"--ack", "Servers/Nope"}, "there is no item Servers/Nope in " + m_ini},
      {{"--ack", "Servers"}, "there is no item Servers in "},
      {{"--ack", mail, "--for", "5x"}, "--for needs"},
      {{"--ack", mail, "--for", "0h"}, "--for needs"},
      {{"--silence", "Web"}, "--silence needs --for"},
      {{"--silence", "Web", "--for", "up"}, "--silence needs --for"},
      {{"--silence", "Nope", "--for", "1h"}, "there is no group Nope in " + m_ini},
      {{"--ack", mail, "--json"}, "--json goes with --acks only"},
      {{"--ack", mail, "--prometheus"}, "cannot be combined"},
      {{"--ack", mail, "--passes", "2"}, "cannot be combined"},
      {{"--acks", "--output", "x"}, "cannot be combined"},
      {{"--ack", mail, "--unack", mail}, "choose one of"},
      {{"--unack", mail, "--note", "x"}, "takes no --for, --note or --config"},
      {{"--for", "1h"}, "need --ack or --silence"},
      {{"--ack"}, "--ack needs a name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if ((args[0] == "--ack" || args[0] == "--silence") && args.size() > 1) args.insert(args.end(), {"--config", m_ini});
    const ProgramRun r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // An up item is refused too.
  m_closedPort.reset();
  TcpListener reopened(std::stoi(m_closed));
  const ProgramRun up = check({"--ack", "Web/Site"});
  EXPECT_EQ(up.exitCode, 3);
  EXPECT_NE(up.err.find("Web/Site is up; only a down item can be acknowledged"), std::string::npos)
      << up.err;
  EXPECT_FALSE(std::filesystem::exists(m_file));
  const ProgramRun none = runCheck({"--acks"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "Nothing is acknowledged or silenced in " + m_file + ".\n");
}

}  // namespace
