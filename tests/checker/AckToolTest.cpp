// vexilor-check and acknowledgements: --ack, --silence, --unack and --acks
// against real listeners on 127.0.0.1, and what the reports and the exit
// status make of them. Each test has a state folder (the history file) of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "store/AckStore.h"
#include "store/SqliteDb.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestSupport.h"
#include "tests/checker/ReportShape.h"
#include "tests/checker/ToolSupport.h"

using namespace vxtest;


namespace {

// Runs vexilor-check with exactly the given arguments and adds no --config, unlike AckTool::check;
// this matters because --unack refuses --config, so commands such as --acks and --unack go through
// here.
ProgramRun runCheck(const std::vector<std::string>& args) {
  return runProgram(buildProgram("vexilor-check"), args);
}

// When the text has no newline, find returns npos and substr keeps the whole text; the tests use
// this to compare only the summary line of a run.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A multiset ignores line order but still counts repeated lines, so two outputs match only when
// they hold the same lines the same number of times.
std::multiset<std::string> lineSet(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Wall-clock seconds since the epoch as a double, the unit of the "at" and "until" fields in
// --acks --json; the tests compare against it with a tolerance of 60 seconds.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the whole file as raw bytes; Served polls its output files with this, so the result can be
// partial while the child is still writing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body of GET path from 127.0.0.1:port ("" when there is no reply).
std::string httpGet(int port, const std::string& path) {
  // Speaks just enough HTTP/1.1 for the tests: one request on a fresh loopback connection, then it
  // reads until the peer closes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  // Connection: close makes the server end the connection after the reply, which is what ends the
  // read loop below with recv returning 0.
  const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A 3000 ms poll timeout also ends the loop, so a server that never closes still returns
      // whatever arrived by then.
      if (::poll(&p, 1, 3000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Headers are cut at the first blank line and the rest is returned unparsed; with no reply or no
  // blank line the result is "".
  const auto split = all.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : all.substr(split + 4);
}

// vexilor-check --serve on a port of its choosing; killed at the end.
class Served {
 public:
  explicit Served(const std::string& config, const std::string& folder) {
    const std::string program = buildProgram("vexilor-check");
    m_out = folder + "/serve.out";
    m_err = folder + "/serve.err";
    m_pid = vxtest::spawnProgram(program, {"--serve", "0", "--config", config}, m_out, m_err);
    waitUntil([&] { return readFile(m_out).find('\n') != std::string::npos; },
              std::chrono::seconds(10));
    const std::string line = readFile(m_out);
    const auto at = line.find("127.0.0.1:");
    if (at != std::string::npos) m_port = std::stoi(line.substr(at + 10));
  }
  // Only a spawned child (pid above 0) is killed; waitpid reaps it so no zombie outlives the test.
  ~Served() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  int port() const { return m_port; }
  // Re-reads the stderr file on each call, so it shows what the server has written so far.
  std::string err() const { return readFile(m_err); }

 private:
  std::string m_out, m_err;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Members are initialised in declaration order, and that order is required. The temporary folder
// comes first, then the environment points config and state into it, then the history path is
// derived, then the ports are opened. m_ini is last because config() reads m_open and m_closed.
class AckTool : public ::testing::Test {
 protected:
  // [Servers] Mail: an open and a closed port; [Web] Site: the closed port.
  std::string config() {
    // The returned path is used both as --config and inside expected error sentences. Mail lists
    // the open port first and the closed one second, and the JSON portResults checks rely on that
    // order.
    return m_dir.write("Vexilor.ini", "[Options]\nTimeout=500\nCheckInterval=50\n[Servers]\n"
                                      "Server1=Mail;127.0.0.1:" + m_open.portText() + "," +
                                          m_closed + "\n[Web]\nServer1=Site;127.0.0.1:" +
                                          m_closed + "\n");
  }
  // Puts --config first so the caller's flags follow it.
  ProgramRun check(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--config", m_ini});
    return runCheck(args);
  }
  // Parses with exceptions off, so bad output gives a value that fails the later size checks
  // instead of throwing.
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
  // Held in an optional so a test can reset it, freeing the number so a listener can be opened on
  // that same port.
  std::optional<ClosedPort> m_closedPort{std::in_place};
  // Copied to text before any reset, so the number stays usable after the port is reopened.
  std::string m_closed = m_closedPort->text();
  std::string m_ini = config();
};

// A down port acknowledged from a script counts apart in every report and
// does not make the run critical; once the port opens, the next run ends it.
TEST_F(AckTool, AcknowledgedPortUntilItIsUp) {
  // The name of a single port is group/title:port.
  const std::string port = "Servers/Mail:" + m_closed;
  // With no --for, the acknowledgement lasts until the port is up, which is why "until" is null
  // below.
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
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
  EXPECT_EQ(text.out.rfind(port + " - item - by ", 0), 0u) << text.out;
  EXPECT_TRUE(text.out.ends_with(" until up - refused - note: disk swap\n")) << text.out;

  // Web/Site stays down and alerts; Servers/Mail does not.
  const ProgramRun run = check();
  // Exit 2 comes from Site alone; the acknowledged Mail is counted apart and not as down.
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_EQ(firstLine(run.out), "VEXILOR CRITICAL - 1 of 2 items down (1 acknowledged): Site | "
                                "up=0 down=1 unknown=0 acknowledged=1");
  EXPECT_NE(run.out.find("\nACK  [Servers] Mail - "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" refused - acknowledged by "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" until up - disk swap\n"), std::string::npos) << run.out;
  const auto j = nlohmann::json::parse(check({"--json"}).out);
  expectReportShape(j);
  expectUpAgreesWithText(j, run.out);
  // Items appear in config order, so [0] is Mail and [1] is Site.
  const auto& mail = j["items"][0];
  EXPECT_EQ(mail["up"], false);
  EXPECT_EQ(mail["ack"]["scope"], "item");
  EXPECT_EQ(mail["ack"]["note"], "disk swap");
  EXPECT_TRUE(mail["ack"]["until"].is_null());
  // Only the port that was named is marked acknowledged; the open port of the same item is not.
  EXPECT_EQ(mail["portResults"][0]["acknowledged"], false);  // the open one
  EXPECT_EQ(mail["portResults"][1]["acknowledged"], true);
  EXPECT_FALSE(j["items"][1].contains("ack"));

  const std::string prom = m_dir.path() + "/vexilor.prom";
  EXPECT_EQ(check({"--prometheus", "--output", prom}).exitCode, 2);
  // Metric name, label and port are joined into one key so each sample can be looked up directly.
  std::map<std::string, double> samples;  // "name|title|port" -> value
  for (const auto& s : parsePrometheus(prom))
    samples[s[2].get<std::string>() + "|" + s[3].value("title", s[3].value("state", "")) + "|" +
            s[3].value("port", "")] = s[4];
  EXPECT_EQ(samples["vexilor_up|Mail|" + m_closed], 0);
  EXPECT_EQ(samples["vexilor_acknowledged|Mail|" + m_closed], 1);
  EXPECT_EQ(samples["vexilor_acknowledged|Mail|" + m_open.portText()], 0);
  EXPECT_EQ(samples["vexilor_acknowledged|Site|" + m_closed], 0);
  // vexilor_items carries a state label and no port, hence the trailing empty port field.
  EXPECT_EQ(samples["vexilor_items|acknowledged|"], 1);
  EXPECT_EQ(samples["vexilor_items|down|"], 1);

  // The port opens: all up, and the run ends the acknowledgement for good.
  m_closedPort.reset();
  // Opening the same port number turns Mail's down port up for the next run.
  TcpListener reopened(std::stoi(m_closed));
  const ProgramRun up = check();
  EXPECT_EQ(up.exitCode, 0) << up.out;
  EXPECT_EQ(firstLine(up.out), "VEXILOR OK - 2 items up | up=2 down=0 unknown=0 acknowledged=0");
  // The run that saw the port up removed the until-up acknowledgement from the file, so the list
  // is empty without any --unack.
  EXPECT_EQ(acks().size(), 0u);
}

// Silences cover a group, or everything, for a while; --unack ends them (and
// an item's name ends its ports' acknowledgements), and the run alerts again.
TEST_F(AckTool, SilenceAndUnack) {
  // A silence names a group and needs a duration; here one hour.
  const ProgramRun silenced = check({"--silence", "Web", "--for", "1h", "--note", "kernel"});
  ASSERT_EQ(silenced.exitCode, 0) << silenced.err;
  EXPECT_TRUE(silenced.out.starts_with("Silenced Web until ")) << silenced.out;
  // Acknowledges the whole item for 4h, putting --config after the other flags, unlike check().
  ASSERT_EQ(runCheck({"--ack", "Servers/Mail", "--for", "4h", "--config", m_ini}).exitCode, 0);
  // A second acknowledgement on the same item's port, lasting until up, so the file now holds
  // three entries.
  ASSERT_EQ(check({"--ack", "Servers/Mail:" + m_closed}).exitCode, 0);

  // With Site silenced and Mail acknowledged, nothing counts as down and the run exits 0.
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
  // -1 stands for until up, so the three kinds of entry can be checked in one map.
  std::map<std::string, double> until;  // by name; -1: until up
  for (const auto& a : acks())
    until[a["name"]] = a["until"].is_null() ? -1 : a["until"].get<double>() - nowSeconds();
  ASSERT_EQ(until.size(), 3u);
  EXPECT_NEAR(until["Web"], 3600, 60);
  EXPECT_NEAR(until["Servers/Mail"], 4 * 3600, 60);
  EXPECT_EQ(until["Servers/Mail:" + m_closed], -1);

  // "*" silences everything and adds a fourth entry that only the later "*" row ends.
  const ProgramRun everything = check({"--silence", "*", "--for", "30m"});
  EXPECT_EQ(everything.exitCode, 0) << everything.err;
  // Each row runs in turn against the state the previous rows left. Unacking Servers/Mail also
  // ends its port's acknowledgement, giving two lines. A repeat, or a name with nothing behind it,
  // exits 1 with empty stdout.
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
    // Compared as sets of lines, because the lines come out in the file's order and not in a fixed
    // one.
    EXPECT_EQ(lineSet(r.out), lineSet(u.out)) << u.name;  // in the file's order
    if (u.exitCode == 1) {
      EXPECT_NE(r.err.find("nothing by the name " + u.name), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(acks().size(), 0u);
  const ProgramRun again = check();
  // With every entry gone, both items alert again.
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(firstLine(again.out), "VEXILOR CRITICAL - 2 of 2 items down: Mail, Site | "
                                  "up=0 down=2 unknown=0 acknowledged=0");
}

// A silence whose time has passed covers nothing; a file that cannot be read
// acknowledges nothing (the run is not green by doubt) and --acks says so.
TEST_F(AckTool, ExpiredOrUnreadableAcknowledgeNothing) {
  // A one-minute silence, checked as working by a green run just after.
  ASSERT_EQ(check({"--silence", "*", "--for", "1m"}).exitCode, 0);
  ASSERT_EQ(check().exitCode, 0);
  {
    SqliteConnection db;
    db.open(m_file, SQLITE_OPEN_READWRITE, 1000);
    // Acknowledgement times are stored in milliseconds; setting until to one second in the past
    // makes every entry expired without waiting.
    db.exec(("UPDATE acks SET until = " +
             std::to_string(static_cast<long long>(nowSeconds() * 1000) - 1000))
                .c_str());
  }
  const ProgramRun expired = check();
  EXPECT_EQ(expired.exitCode, 2) << expired.out;
  // An expired entry neither covers an item nor shows in --acks.
  EXPECT_NE(expired.out.find("acknowledged=0\n"), std::string::npos) << expired.out;
  EXPECT_EQ(acks().size(), 0u);

  ASSERT_EQ(check({"--silence", "*", "--for", "1h"}).exitCode, 0);
  // Removing the WAL and shared-memory files leaves only the main file, so the overwrite below is
  // all SQLite can find.
  std::filesystem::remove(m_file + "-wal");
  std::filesystem::remove(m_file + "-shm");
  // 8192 bytes that do not form an SQLite file make the history unreadable ("not a database").
  m_dir.write("state/vexilor/history.sqlite", std::string(8192, 'Z'));
  const ProgramRun unreadable = check();
  // Even with a fresh silence written before, an unreadable file means nothing is acknowledged and
  // the run stays critical.
  EXPECT_EQ(unreadable.exitCode, 2) << unreadable.out;
  EXPECT_NE(unreadable.err.find("Nothing counts as acknowledged."), std::string::npos)
      << unreadable.err;
  // Nor can anything be acknowledged in it, and the run says why.
  const ProgramRun notMade = check({"--ack", "Web/Site"});
  EXPECT_EQ(notMade.exitCode, 3);
  EXPECT_NE(notMade.err.find("not a database"), std::string::npos) << notMade.err;
  EXPECT_EQ(notMade.out, "");
  // Reading or ending acknowledgements fails with exit 3 and names the file, unlike a missing
  // file, which --acks reports as empty with exit 0.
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
    // Adds --config only to --ack and --silence when a name follows, since --unack rejects it;
    // bare {"--ack"} thus yields "--ack needs a name" rather than another complaint.
    if ((args[0] == "--ack" || args[0] == "--silence") && args.size() > 1) args.insert(args.end(), {"--config", m_ini});
    const ProgramRun r = runCheck(args);
    EXPECT_EQ(r.exitCode, 3) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A refusal prints nothing on stdout.
    EXPECT_EQ(r.out, "");
  }
  // An up item is refused too.
  m_closedPort.reset();
  TcpListener reopened(std::stoi(m_closed));
  const ProgramRun up = check({"--ack", "Web/Site"});
  EXPECT_EQ(up.exitCode, 3);
  EXPECT_NE(up.err.find("Web/Site is up; only a down item can be acknowledged"), std::string::npos)
      << up.err;
  // None of the refused requests created the history file.
  EXPECT_FALSE(std::filesystem::exists(m_file));
  const ProgramRun none = runCheck({"--acks"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "Nothing is acknowledged or silenced in " + m_file + ".\n");
}

// Two things that print the same name (a title holding "/" or ":") are
// never acknowledged or ended together by it: the name is refused, with
// what it names.
TEST_F(AckTool, AnAmbiguousNameIsRefused) {
  const std::string target = "127.0.0.1:" + m_closed;
  // Group "a/b" with item "c" and group "a" with item "b/c" both print "a/b/c". In Web, the HTTP
  // item titled srv:port and the port of the TCP item srv both print "web/srv:port".
  const std::string ini = m_dir.write(
      "Same.ini", "[Options]\nTimeout=500\n[A]\nTitle=a/b\nServer1=c;" + target +
                      "\n[B]\nTitle=a\nServer1=b/c;" + target + "\n[Web]\nTitle=web\nServer1=srv:" +
                      m_closed + ";http://" + target + "/alive\nServer2=srv;" + target + "\n");
  const struct {
    std::string name, says;
  } cases[] = {
      {"a/b/c", "the TCP item \"c\" in group \"a/b\""},
      {"web/srv:" + m_closed, "port " + m_closed + " of the TCP item \"srv\" in group \"web\""},
  };
  for (const auto& c : cases) {
    const ProgramRun r = runCheck({"--ack", c.name, "--config", ini});
    EXPECT_EQ(r.exitCode, 3) << c.name << "\n" << r.out;
    EXPECT_NE(r.err.find(c.name + " names 2 different things"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The message lists each thing the name points at and advises titles that differ.
    EXPECT_NE(r.err.find("titles that differ"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(m_file));
  // A name that is one thing is acknowledged as ever.
  EXPECT_EQ(runCheck({"--ack", "web/srv", "--config", ini}).exitCode, 0);

  // Both made from a window (which knows which row): --unack refuses the name.
  {
    // Writes two entries straight through AckStore, with keys that keep group and title apart, as
    // a window could; no name the tool parses can tell them apart.
    AckStore store(m_file);
    for (const auto& [group, title] : {std::pair{"a/b", "c"}, std::pair{"a", "b/c"}}) {
      Acknowledgement a;
      a.key = {group, ItemKind::TcpPorts, title, target, ""};
      a.reason = m_closed + " refused";
      a.atMs = static_cast<std::int64_t>(nowSeconds() * 1000);
      store.add(a);
    }
    // Waits up to five seconds for the writes to reach the file before the tool reads it.
    ASSERT_TRUE(store.flush(std::chrono::seconds(5)));
  }
  const ProgramRun unack = runCheck({"--unack", "a/b/c"});
  EXPECT_EQ(unack.exitCode, 3);
  EXPECT_NE(unack.err.find("a/b/c names 2 different things"), std::string::npos) << unack.err;
  // Two entries from the store plus web/srv; the refused --unack removed none.
  EXPECT_EQ(acks().size(), 3u);
}

// While another program holds the file for itself alone, --acks and --unack
// wait for it instead of reading no acknowledgements.
TEST_F(AckTool, ALockedFileIsWaitedForNotReadAsEmpty) {
  ASSERT_EQ(check({"--silence", "*", "--for", "1h"}).exitCode, 0);
  const std::vector<std::string> commands[] = {{"--acks", "--json"}, {"--unack", "*"}};
  for (const auto& args : commands) {
    // EXCLUSIVE locking mode plus an exclusive transaction with a no-op write keeps every other
    // connection out until ROLLBACK.
    SqliteConnection hold;
    hold.open(m_file, SQLITE_OPEN_READWRITE, 1000);
    hold.exec("PRAGMA locking_mode=EXCLUSIVE");
    hold.exec("BEGIN EXCLUSIVE");
    hold.exec("UPDATE acks SET note = note");
    // Releases after 700 ms; ROLLBACK leaves the silence as it was, so the waiting command then
    // sees it.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      hold.exec("ROLLBACK");
      hold.close();
    });
    // Starts while the file is locked; passing requires it to wait the lock out rather than fail
    // or report nothing.
    const ProgramRun r = runCheck(args);
    release.join();
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    if (args[0] == "--acks")
      EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false)["acks"].size(), 1u) << r.out;
    else
      EXPECT_EQ(r.out, "Ended the silence of everything\n");
  }
}

// --serve started while the file cannot be read applies the
// acknowledgements once it can.
TEST_F(AckTool, ServeReadsTheAcknowledgementsOnceTheFileCanBeRead) {
  std::filesystem::create_directories(std::filesystem::path(m_file).parent_path());
  // The server starts against a file it cannot read, so at first nothing is acknowledged.
  m_dir.write("state/vexilor/history.sqlite", std::string(8192, 'Z'));
  Served served(m_ini, m_dir.path());
  ASSERT_GT(served.port(), 0) << served.err();
  // Fetches /metrics on each call and looks for a whole line, so "2" cannot match the start of a
  // longer number.
  const auto metric = [&](const std::string& line) {
    return httpGet(served.port(), "/metrics").find("\n" + line + "\n") != std::string::npos;
  };
  // Both items are reported down while the file is unreadable.
  ASSERT_TRUE(waitUntil([&] { return metric("vexilor_items{state=\"down\"} 2"); },
                        std::chrono::seconds(10)));
  EXPECT_NE(served.err().find("not a database"), std::string::npos) << served.err();

  std::filesystem::remove(m_file);
  // Removing the garbage file lets --silence create a readable one; the running server must pick
  // it up without a restart.
  ASSERT_EQ(check({"--silence", "*", "--for", "1h"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return metric("vexilor_items{state=\"acknowledged\"} 2"); },
                        std::chrono::seconds(10)));
}

}  // namespace
