// vexilor-check for monitoring systems: the Prometheus report read back by a
// real parser of the format, and --output replacing its file atomically.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/checker/ToolSupport.h"

namespace {
using namespace vxtest;

ProgramRun runCheck(const std::vector<std::string>& args) {
  return runProgram(buildProgram("vexilor-check"), args);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Monitoring : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScopedEnv m_home{"XDG_CONFIG_HOME", m_dir.path()};
  ScopedEnv m_state{"XDG_STATE_HOME", m_dir.path() + "/state"};
};

// Every kind of sample, with titles and sensor names holding quotes,
// backslashes and line breaks: the parser must give back the exact texts.
TEST_F(Monitoring, PrometheusReportParsesBackExactly) {
  TcpListener open;
  const ClosedPort closedPort;
  const std::string closed = closedPort.text();
  HttpServer http;
  http.serve("/alive", R"({"status":"OK","message":"fine"})");
  http.serve("/sensors", R"({"sensors":[{"name":"disk \"C:\\\"\nline two","status":"OK"},)"
                         R"({"name":"fan","status":"FAIL","message":"stopped"}]})");
  http.serve("/gone", "no", 404, "text/plain");
  http.start();
  const std::string hostile = R"(Q"uote \back\\slash \n)";
  const std::string ini =
      m_dir.write("Vexilor.ini", "[Options]\nTimeout=500\n[Grp \"1\"]\nServer1=" + hostile +
                                     ";127.0.0.1:" + open.portText() + "," + closed + "," +
                                     open.portText() + "\nServer2=Web;" + http.url("/alive") +
                                     "\nImportStatus1=" + http.url("/sensors") +
                                     "\nImportStatus2=" + http.url("/gone") + "\n");
  const std::string out = m_dir.path() + "/vexilor.prom";
  const long long before = static_cast<long long>(std::time(nullptr));
  const auto r = runCheck({"--config", ini, "--prometheus", "--output", out});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "");  // the report went to the file

  std::map<std::string, double> up;  // "title|target|port" -> value
  std::map<std::string, double> counts;
  std::map<std::string, double> durations;  // as up, for every probed port and item
  std::set<std::string> upLabels, acknowledged;  // the label sets of each
  double stamp = 0;
  for (const auto& s : parsePrometheus(out)) {
    const std::string family = s[0], type = s[1], name = s[2];
    const auto& labels = s[3];
    EXPECT_EQ(type, "gauge") << name;
    if (name == "vexilor_up") {
      EXPECT_EQ(labels.value("group", ""), "Grp \"1\"");
      const std::string key = labels.value("kind", "") + "|" + labels.value("title", "") + "|" +
                              labels.value("port", "");
      EXPECT_EQ(up.count(key), 0u) << "twice: " << key;
      up[key] = s[4];
      upLabels.insert(labels.dump());
    } else if (name == "vexilor_acknowledged") {
      EXPECT_EQ(s[4], 0) << labels;  // nothing is acknowledged here
      acknowledged.insert(labels.dump());
    } else if (name == "vexilor_items") {
      counts[labels.value("state", "")] = s[4];
    } else if (name == "vexilor_probe_duration_seconds") {
      durations[labels.value("kind", "") + "|" + labels.value("title", "") + "|" +
                labels.value("port", "")] = s[4];
    } else {
      EXPECT_EQ(name, "vexilor_last_pass_timestamp_seconds");
      stamp = s[4];
    }
  }
  const std::map<std::string, double> wantUp{
      {"tcp|" + hostile + "|" + open.portText(), 1},
      {"tcp|" + hostile + "|" + closed, 0},
      {"http|Web|", 1},
      {"sensor|disk \"C:\\\"\nline two|", 1},
      {"sensor|fan|", 0},
      {"sensor-source|ImportStatus|", 0},  // the failed source stands for its sensors
  };
  EXPECT_EQ(up, wantUp);
  EXPECT_EQ(acknowledged, upLabels);  // one beside every vexilor_up
  // Probes have durations (in seconds, below the limits); sensors are timed
  // by their source, which has a sample only while it stands for them.
  std::set<std::string> timed;
  for (const auto& [key, seconds] : durations) {
    timed.insert(key);
    EXPECT_GE(seconds, 0.0) << key;
    EXPECT_LT(seconds, 10.0) << key;
  }
  EXPECT_EQ(timed, (std::set<std::string>{"tcp|" + hostile + "|" + open.portText(),
                                          "tcp|" + hostile + "|" + closed, "http|Web|",
                                          "sensor-source|ImportStatus|"}));
  EXPECT_EQ(counts, (std::map<std::string, double>{
                        {"up", 2}, {"down", 3}, {"unknown", 0}, {"acknowledged", 0}}));
  EXPECT_GE(stamp, static_cast<double>(before));
  EXPECT_LE(stamp, static_cast<double>(std::time(nullptr)));
}

// Nothing checked yet: no vexilor_up sample, every item unknown, no pass time.
TEST_F(Monitoring, UncheckedItemsOnlyCount) {
  const std::string ini =
      m_dir.write("Vexilor.ini", "[G]\nServer1=Mail;mx:25,143\nServer2=Web;http://127.0.0.1:1/\n");
  const auto r = runCheck({"--config", ini, "--passes", "0", "--prometheus"});
  EXPECT_EQ(r.exitCode, 3);
  const std::string file = m_dir.write("out.prom", r.out);
  std::map<std::string, double> counts;
  for (const auto& s : parsePrometheus(file)) {
    ASSERT_EQ(s[2], "vexilor_items") << s.dump();
    counts[s[3].value("state", "")] = s[4];
  }
  EXPECT_EQ(counts, (std::map<std::string, double>{
                        {"up", 0}, {"down", 0}, {"unknown", 2}, {"acknowledged", 0}}));
  EXPECT_NE(r.out.find("# TYPE vexilor_up gauge\n"), std::string::npos);
}

// A reader polling the target while reports replace it sees the old content
// or a whole new report, never a part; no temporary file is left behind.
TEST_F(Monitoring, OutputIsReplacedAtomically) {
  const std::string ini = m_dir.write("Vexilor.ini", "[G]\nServer1=Web;http://127.0.0.1:1/\n");
  const std::string folder = m_dir.path() + "/textfile";
  std::filesystem::create_directory(folder);
  const std::string target = folder + "/vexilor.prom";
  const std::string old = "# old content\n";
  std::ofstream(target) << old;
  const std::string whole = runCheck({"--config", ini, "--passes", "0"}).out;

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = readFile(target);
      if (seen != old && seen != whole) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 10; ++i) {
    const auto r = runCheck({"--config", ini, "--passes", "0", "--output", target});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "");
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(readFile(target), whole);
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1);
}

// A report that cannot be written exits 3 with a message naming the file,
// whatever the state, and leaves nothing behind.
TEST_F(Monitoring, OutputFailuresExitThree) {
  TcpListener open;
  const std::string ini =
      m_dir.write("Vexilor.ini", "[G]\nServer1=Up;127.0.0.1:" + open.portText() + "\n");
  const std::string notAFolder = m_dir.write("plain", "x");
  const std::string aFolder = m_dir.path() + "/taken";
  std::filesystem::create_directory(aFolder);
  for (const std::string& target :
       {m_dir.path() + "/missing/out.prom", notAFolder + "/out.prom", aFolder}) {
    SCOPED_TRACE(target);
    const auto r = runCheck({"--config", ini, "--prometheus", "--output", target});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("\"" + target + "\""), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_directory(aFolder));
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m_dir.path())) ++files;
  EXPECT_EQ(files, 3);  // Vexilor.ini, plain, taken
  // The same run to a writable file is up.
  EXPECT_EQ(runCheck({"--config", ini, "--output", m_dir.path() + "/ok.txt"}).exitCode, 0);
}

TEST(CheckToolArguments, VersionAndConflicts) {
  const auto v = runCheck({"--version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out.rfind("vexilor-check ", 0), 0u);
  EXPECT_NE(v.out.find('.'), std::string::npos);
  EXPECT_EQ(runCheck({"--json", "--prometheus"}).exitCode, 3);
  EXPECT_EQ(runCheck({"--output"}).exitCode, 3);
}

}  // namespace
