// vexilor-check --history on a history file that the test records, while the
// recording store runs and after it stopped, and its errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/HistoryStore.h"
#include "tests/support/TestSupport.h"
#include "tests/checker/ReportShape.h"

using namespace vxtest;
using S = ItemState;

namespace {
// One hour in HistoryTime units, which are milliseconds: at() turns a HistoryTime into
// std::chrono::milliseconds, so now - 30 * kHourMs is thirty hours before now.
constexpr HistoryTime kHourMs = 3600000;

ProgramRun runCheck(const std::vector<std::string>& args) {
  return runProgram(buildProgram("vexilor-check"), args);
}

// std::getline drops each newline and stops at the end, so a text ending in "\n" gives no empty
// last entry; the four-line check on the text report relies on that.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Integer division drops the milliseconds before formatting, so 90061500 ms gives "1970-01-02
// 01:01:01". This is the whole-second UTC form that the "up since" and "down since" texts are
// built from.
std::string utc(HistoryTime ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::chrono::system_clock::time_point at(HistoryTime ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// m_dir is declared first, so it exists before m_state, m_zone and m_path read its path.
// XDG_STATE_HOME points the store and the tool at the temporary folder. TZ=UTC makes the tool
// print times in the same zone as utc().
class HistoryTool : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScopedEnv m_state{"XDG_STATE_HOME", m_dir.path()};
  ScopedEnv m_zone{"TZ", "UTC"};
  std::string m_path = m_dir.path() + "/vexilor/history.sqlite";
};

HistoryStoreOptions quiet() {
  HistoryStoreOptions o;
  o.printMessages = false;
  return o;
}

// A web item up for 30 hours; a mail item up from 10 hours ago, down for the
// last hour, and its port 25 with it. The figures are read while the store
// records (its states hold until now) and after it stopped.
TEST_F(HistoryTool, PrintsUptimeChangesAndTheLastChange) {
  // Flushing before the first run makes the history file exist but stay empty. The run then prints
  // "nothing recorded yet" with exit 0, where a missing file would give exit 3 as in the next
  // test.
  HistoryStore store(m_path, 30, quiet());
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
  {
    const ProgramRun empty = runCheck({"--history"});
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_TRUE(empty.out.ends_with(" - nothing recorded yet - " + m_path + "\n")) << empty.out;
  }

  // Taken once, so every pass time and every expected "since" text derives from the same instant.
  const HistoryTime now = toHistoryTime(std::chrono::system_clock::now());
  const HistoryKey web{"Web", ItemKind::HttpAlive, "Site", "https://web.example/alive", ""};
  const HistoryKey mail{"Servers", ItemKind::TcpPorts, "Mail", "mailhost", ""};
  const HistoryKey smtp{"Servers", ItemKind::TcpPorts, "Mail", "mailhost", "25"};
  // The web item is up in every pass. The mail item and its port 25 go into a pass only when
  // mailState is not Unknown, so Unknown means they are absent from that pass, not recorded as
  // unknown.
  auto pass = [&](HistoryTime t, S mailState) {
    std::vector<HistoryObservation> o{{web, S::Up, "", 40}};
    if (mailState != S::Unknown) {
      const bool down = mailState == S::Down;
      o.push_back({mail, mailState, down ? "Connection refused" : "", std::nullopt});
      o.push_back({smtp, mailState, down ? "Port 25 refused" : "", std::nullopt});
    }
    store.record(at(t), o);
  };
  pass(now - 30 * kHourMs, S::Unknown);  // the mail item is not on the board yet
  pass(now - 10 * kHourMs, S::Up);
  pass(now - kHourMs, S::Down);
  // A last pass 1000 ms before now keeps the down state recorded almost up to now.
  pass(now - 1000, S::Down);
  ASSERT_TRUE(store.flush(std::chrono::seconds(10)));

  const ProgramRun text = runCheck({"--history"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const auto l = lines(text.out);
  // One header line, then one line per item and port: web, mail, then port 25.
  ASSERT_EQ(l.size(), 4u) << text.out;
  EXPECT_TRUE(l[0].starts_with("VEXILOR HISTORY - 24h since ")) << l[0];
  EXPECT_TRUE(l[0].ends_with(" - 2 items, 1 port - " + m_path)) << l[0];
  EXPECT_EQ(l[1], "100.00 % up    0 changes  [Web] Site - https://web.example/alive - up since " +
                      utc(now - 30 * kHourMs));
  // In the default 24 h window, mail is unknown for 14 h, up from -10 h to -1 h, and down for the
  // last hour. That gives 9 / 24 = 37.50 % up and 2 changes (to up, then to down).
  EXPECT_EQ(l[2], " 37.50 % up    2 changes  [Servers] Mail - mailhost - down since " +
                      utc(now - kHourMs) + ": Connection refused");
  EXPECT_EQ(l[3], " 37.50 % up    2 changes  [Servers] Mail - mailhost port 25 - down since " +
                      utc(now - kHourMs) + ": Port 25 refused");

  const std::string out = m_dir.path() + "/week.json";
  // With --output the JSON goes to the file and nothing goes to stdout.
  const ProgramRun json = runCheck({"--history", "--since", "7d", "--json", "--output", out});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "");
  std::ifstream f(out);
  const auto j = nlohmann::json::parse(f);
  EXPECT_EQ(keysOf(j), (std::set<std::string>{"schema", "file", "since", "from", "to", "items"}));
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["file"], m_path);
  EXPECT_EQ(j["since"], "7d");
  // The window's ends are in seconds: 7 days is 604800 s. For the same reason the lastChange time
  // below divides milliseconds by 1000.
  EXPECT_NEAR(j["to"].get<double>() - j["from"].get<double>(), 7 * 86400, 0.001);
  ASSERT_EQ(j["items"].size(), 3u);
  const auto& w = j["items"][0];
  EXPECT_EQ(keysOf(w), (std::set<std::string>{"group", "kind", "title", "target", "port",
                                              "uptimePercent", "upSeconds", "downSeconds",
                                              "unknownSeconds", "changes", "lastChange"}));
  EXPECT_EQ(w["kind"], "http");
  EXPECT_EQ(w["port"], "");
  // Over the 168-hour window the web item is up for only its last 30 hours: 100 * 30 / 168 ≈ 17.86
  // %. Its one change is from unknown to up at -30 h.
  EXPECT_NEAR(w["uptimePercent"].get<double>(), 100.0 * 30 / 168, 0.01);
  EXPECT_EQ(w["changes"], 1);
  const auto& p = j["items"][2];
  EXPECT_EQ(p["port"], "25");
  EXPECT_NEAR(p["uptimePercent"].get<double>(), 100.0 * 9 / 168, 0.01);
  // Up time lies between two recorded passes, so it is exact. Down time runs on to the time the
  // tool reads it, hence the 5-second margin. Unknown time is 168 - 10 = 158 hours.
  EXPECT_DOUBLE_EQ(p["upSeconds"].get<double>(), 9 * 3600);
  EXPECT_NEAR(p["downSeconds"].get<double>(), 3600, 5);
  EXPECT_NEAR(p["unknownSeconds"].get<double>(), 158 * 3600, 5);
  EXPECT_EQ(p["lastChange"]["state"], "down");
  EXPECT_EQ(p["lastChange"]["reason"], "Port 25 refused");
  EXPECT_DOUBLE_EQ(p["lastChange"]["at"].get<double>(), static_cast<double>(now - kHourMs) / 1000);

  // Stopped: nobody watches after the last pass.
  store.stop();
  // The down interval now ends at the last pass, 1000 ms before now, so mail shows about 3600 - 1
  // = 3599 seconds down.
  const ProgramRun after = runCheck({"--history", "--json"});
  ASSERT_EQ(after.exitCode, 0) << after.err;
  const auto a = nlohmann::json::parse(after.out);
  for (const auto& item : a["items"]) {
    EXPECT_EQ(item["lastChange"]["state"], "unknown") << item;
    EXPECT_EQ(item["lastChange"]["reason"], "Vexilor stopped.") << item;
    EXPECT_GE(item["lastChange"]["forSeconds"].get<double>(), 1.0) << item;  // and still is
  }
  EXPECT_NEAR(a["items"][1]["downSeconds"].get<double>(), 3599, 1);
}

// Each case deletes the vexilor folder first, so it starts with no file. Every case must exit 3,
// print nothing on stdout, and name both the problem and m_path on stderr.
TEST_F(HistoryTool, NoHistoryOrAnUnreadableOneIsExitThree) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* says;
  } cases[] = {
      {"no file", [] {}, "there is no history file at "},
      {"not a database", [&] { m_dir.write("vexilor/history.sqlite", std::string(8192, 'Z')); },
       "cannot be read (file is not a database)"},
      {"a folder", [&] { std::filesystem::create_directories(m_path); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(m_dir.path() + "/vexilor");
    c.prepare();
    const ProgramRun run = runCheck({"--history"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(m_path), std::string::npos) << run.err;
  }
}

// A FIFO where the history file should be: a check run and --history say
// so at once instead of waiting on it.
TEST_F(HistoryTool, AFifoForTheHistoryFileIsSaidAtOnce) {
  std::filesystem::create_directories(m_dir.path() + "/vexilor");
  // Opening a FIFO for reading blocks until a writer appears, so a tool that tried to read it
  // would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
  const std::string config =
      m_dir.write("v.ini", "[Options]\nTimeout=200\n[Local]\nServer1=Nothing;127.0.0.1:1\n");
  const ProgramRun check = runCheck({"--config", config});
  // The check run still ends with its own status, 2, and reports the history path it could not
  // use. --history cannot go on at all and exits 3.
  EXPECT_EQ(check.exitCode, 2) << check.err;
  EXPECT_NE(check.err.find(m_path + " cannot be used (it is not a regular file)"),
            std::string::npos)
      << check.err;
  const ProgramRun history = runCheck({"--history"});
  EXPECT_EQ(history.exitCode, 3);
  EXPECT_NE(history.err.find("is not a regular file"), std::string::npos) << history.err;
}

TEST_F(HistoryTool, WrongWindowsAndOptionsAreRefused) {
  // These are refused: a zero window, no unit, an unknown unit, a negative window, a 3651-day
  // window, a missing value, options that do not combine with --history, and --since without
  // --history. Each must exit 3 with usage text.
  const std::vector<std::vector<std::string>> refused{
      {"--history", "--since", "0h"},    {"--history", "--since", "24"},
      {"--history", "--since", "7w"},    {"--history", "--since", "-1d"},
      {"--history", "--since", "3651d"}, {"--history", "--since"},
      {"--history", "--prometheus"},     {"--history", "--config", "x.ini"},
      {"--history", "--lint"},           {"--since", "7d"},
  };
  for (const auto& args : refused) {
    const ProgramRun run = runCheck(args);
    EXPECT_EQ(run.exitCode, 3) << args.back();
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
  }
}

}  // namespace
