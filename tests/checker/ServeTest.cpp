// vexilor-check --serve, run as a program on a port of its own choosing: the
// endpoints' contents, reloads, methods, slow and many clients, SIGTERM, and
// a second checker importing its /sensors as a desk's side bar would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Version.h"
#include "engine/CheckThread.h"
#include "probe/HttpGet.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestSupport.h"
#include "tests/checker/ReportShape.h"
#include "checker/CheckServer.h"
#include "tests/checker/ToolSupport.h"


namespace {
using namespace vxtest;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A connected socket to 127.0.0.1:port, or -1; from the loopback address
// `from` when one is given (all of 127.0.0.0/8 is this machine's).
int connectTo(int port, const std::string& from = {}) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or the time is up; `closed` says which.
std::string readAll(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr) {
  std::string out;
  const auto end = Clock::now() + timeout;
  if (closed) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Reply {
  int status = 0;
  std::string head, body;
};

// One HTTP/1.1 request on a connection of its own.
Reply request(int port, const std::string& method, const std::string& path,
              const std::string& extra = {}, const std::string& from = {}) {
  Reply r;
  const int fd = connectTo(port, from);
  if (fd < 0) return r;
  const std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                           extra + "\r\n";
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return r;
  }
  const std::string all = readAll(fd, std::chrono::seconds(5));
  close(fd);
  const auto split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

// vexilor-check --serve as a child process; stopped with SIGTERM at the end.
class ServeProcess {
 public:
  ServeProcess(const std::string& config, const std::string& address = "0") {
    const std::string program = buildProgram("vexilor-check");
    m_out = m_dir.path() + "/out";
    m_err = m_dir.path() + "/err";
    m_pid = vxtest::spawnProgram(program, {"--serve", address, "--config", config}, m_out, m_err);
    // The first line names the address with the port it took.
    waitUntil([&] { return readFile(m_out).find('\n') != std::string::npos || exited(); },
              std::chrono::seconds(5));
    const std::string line = readFile(m_out);
    const auto colon = line.find("127.0.0.1:");
    if (colon != std::string::npos) m_port = std::stoi(line.substr(colon + 10));
  }
  ~ServeProcess() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  std::string err() const { return readFile(m_err); }
  bool exited() {
    if (m_reaped) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return m_reaped;
  }
  int exitStatus() const { return m_status; }
  // Threads of the process now.
  int threads() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task"))
      ++n;
    return n;
  }
  nlohmann::json fetch(const std::string& path = "/status.json") const {
    return nlohmann::json::parse(request(m_port, "GET", path).body, nullptr, false);
  }

 private:
  TempDir m_dir;
  std::string m_out, m_err;
  pid_t m_pid = -1;
  int m_port = 0;
  bool m_reaped = false;
  int m_status = -1;
};

class Serve : public ::testing::Test {
 protected:
  std::string config(const std::string& servers, int interval = 100) {
    return m_dir.write("Vexilor.ini", "[Options]\nTimeout=500\nCheckInterval=" +
                                          std::to_string(interval) + "\n[Local]\n" + servers);
  }
  // Waits until the server has finished at least n passes.
  static bool passed(const ServeProcess& serve, long long n) {
    return waitUntil([&] {
      const auto j = serve.fetch();
      return j.is_object() && j["passes"].get<long long>() >= n;
    });
  }
  TempDir m_dir;
  ScopedEnv m_home{"XDG_CONFIG_HOME", m_dir.path()};
  ScopedEnv m_state{"XDG_STATE_HOME", m_dir.path() + "/state"};
  TcpListener m_open;
  ClosedPort m_closedPort;
  std::string m_closed = m_closedPort.text();
};

TEST_F(Serve, EveryEndpointShowsTheLastPass) {
  HttpServer http;
  http.serve("/alive", R"({"status":"OK","message":"fine"})");
  http.serve("/sensors", R"({"sensors":[{"name":"disk","status":"OK","message":"40%"},)"
                         R"({"name":"fan","status":"FAIL","message":"stopped"}]})");
  http.start();
  const std::string file =
      config("Server1=Ports;127.0.0.1:" + m_open.portText() + "," + m_closed + "\nServer2=Web;" +
             http.url("/alive") + "\nImportStatus=" + http.url("/sensors") + "\nServer3=Gone;127.0.0.1:" +
             m_closed + "\n");
  // An acknowledgement set beforehand applies, as in the plain runs.
  const auto ack = runProgram(buildProgram("vexilor-check"),
                              {"--ack", "Local/Gone", "--note", "in repair", "--config", file});
  ASSERT_EQ(ack.exitCode, 0) << ack.err;
  ServeProcess serve(file);
  ASSERT_GT(serve.port(), 0) << serve.err();
  ASSERT_TRUE(passed(serve, 2)) << serve.err();

  const auto j = serve.fetch();
  expectReportShape(j);
  EXPECT_EQ(j["config"], file);
  EXPECT_LT(j["lastPassAgeSeconds"].get<double>(), 5.0);
  ASSERT_EQ(j["items"].size(), 6u) << j;
  EXPECT_EQ(j["items"][0]["status"], "TF");
  EXPECT_EQ(j["items"][5]["ack"]["note"], "in repair");

  const auto sensors = serve.fetch("/sensors");
  const nlohmann::json expected = nlohmann::json::parse(
      R"({"sensors":[{"name":"Local/Ports","status":"DOWN","message":")" + m_closed +
      R"( refused"},{"name":"Local/Web","status":"OK","message":"fine"},)"
      R"({"name":"Local/disk","status":"OK","message":"40%"},)"
      R"({"name":"Local/fan","status":"DOWN","message":"stopped"}]})");
  ASSERT_EQ(sensors["sensors"].size(), 5u) << sensors;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sensors["sensors"][i], expected["sensors"][i]);
  const auto& gone = sensors["sensors"][4];
  EXPECT_EQ(gone["name"], "Local/Gone");
  EXPECT_EQ(gone["status"], "ACKNOWLEDGED");
  EXPECT_EQ(gone["message"].get<std::string>().rfind("ack: " + m_closed + " refused (", 0), 0u)
      << gone;
  EXPECT_NE(gone["message"].get<std::string>().find("in repair"), std::string::npos);

  // The Prometheus text, read by a real parser: the board's samples and the
  // checker's own.
  const Reply metrics = request(serve.port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  const std::string prom = m_dir.write("metrics.prom", metrics.body);
  std::map<std::string, double> values;
  int upSamples = 0;
  const double now = static_cast<double>(std::time(nullptr));
  for (const auto& s : parsePrometheus(prom)) {
    const std::string name = s[2];
    if (name == "vexilor_up") ++upSamples;
    if (name == "vexilor_build_info") {
      EXPECT_EQ(s[3]["version"], kVersionText);
    }
    if (name == "vexilor_check_passes_total") {
      EXPECT_EQ(s[1], "counter");
    }
    values[name] = s[4];
  }
  EXPECT_EQ(upSamples, 2 + 1 + 2 + 1);  // two ports, the page, two sensors, the acknowledged port
  EXPECT_GE(values["vexilor_check_passes_total"], 2);
  EXPECT_GT(values["vexilor_check_pass_duration_seconds"], 0);
  EXPECT_LT(values["vexilor_check_pass_duration_seconds"], 5);
  EXPECT_EQ(values["vexilor_checks_stalled"], 0);
  EXPECT_EQ(values["vexilor_build_info"], 1);
  EXPECT_NEAR(values["vexilor_last_pass_timestamp_seconds"], now, 5);

  const Reply health = request(serve.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body.rfind("ok: ", 0), 0u) << health.body;

  // HEAD: the headers alone. Anything but GET and HEAD: 405, naming both.
  const Reply head = request(serve.port(), "HEAD", "/sensors");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    const Reply r = request(serve.port(), method, "/metrics",
                            "Content-Length: 5\r\nContent-Type: text/plain\r\n");
    EXPECT_EQ(r.status, 405);
    EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << r.head;
  }
  EXPECT_EQ(request(serve.port(), "GET", "/other").status, 404);
}

// An edit of the file is picked up without a signal; SIGHUP reloads too.
TEST_F(Serve, ReloadsWhenTheFileChanges) {
  const std::string file = config("Server1=One;127.0.0.1:" + m_open.portText() + "\n");
  ServeProcess serve(file);
  ASSERT_TRUE(passed(serve, 1)) << serve.err();
  config("Server1=One;127.0.0.1:" + m_open.portText() + "\nServer2=Two;127.0.0.1:" + m_closed +
         "\n");
  // The new item is probed as soon as the list is in place.
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto sensors = serve.fetch("/sensors")["sensors"];
        return sensors.size() == 2 && sensors[1]["status"] == "DOWN";
      },
      std::chrono::seconds(5)))
      << serve.fetch("/sensors");
}

// A desk's checker imports the server's /sensors with one line and sees the
// same states the server does, without probing the targets itself.
TEST_F(Serve, AnImportOfSensorsShowsTheSameStates) {
  HttpServer http;
  http.serve("/alive", R"({"status":"OK","message":"fine"})");
  http.serve("/sick", R"({"status":"DOWN","message":"disk full"})");
  http.start();
  const std::string file = config("Server1=Open;127.0.0.1:" + m_open.portText() +
                                  "\nServer2=Closed;127.0.0.1:" + m_closed + "\nServer3=Web;" +
                                  http.url("/alive") + ";every=1h\nServer4=Sick;" +
                                  http.url("/sick") + "\n");
  ServeProcess serve(file);
  ASSERT_TRUE(passed(serve, 1)) << serve.err();
  TempDir desk;
  const std::string deskFile =
      desk.write("Desk.ini", "[Team]\nImportStatus1=http://127.0.0.1:" +
                                 std::to_string(serve.port()) + "/sensors\n");
  const int hitsBefore = http.hits("/alive");
  const ProgramRun r =
      runProgram(buildProgram("vexilor-check"), {"--config", deskFile, "--passes", "1", "--json"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const auto imported = nlohmann::json::parse(r.out);
  const auto served = serve.fetch();
  std::map<std::string, bool> upByName;
  for (const auto& item : served["items"])
    upByName[item["group"].get<std::string>() + "/" + item["title"].get<std::string>()] = item["up"];
  std::map<std::string, bool> seen;
  for (const auto& item : imported["items"])
    if (item["kind"] == "sensor") seen[item["title"]] = item["up"];
  EXPECT_EQ(seen, upByName);
  EXPECT_EQ((std::map<std::string, bool>{{"Local/Open", true}, {"Local/Closed", false},
                                         {"Local/Web", true}, {"Local/Sick", false}}),
            seen);
  // The server asks /alive once an hour: any other request came from the desk.
  EXPECT_EQ(http.hits("/alive"), hitsBefore) << "the desk probed nothing itself";
}

// A client that sends half a request, and one that never reads, hold
// nothing up: others are answered at once, the checks go on, and the silent
// one is closed after the read time-out.
TEST_F(Serve, SlowClientsBlockNeitherOthersNorTheChecks) {
  const std::string file = config("Server1=One;127.0.0.1:" + m_open.portText() + "\n", 50);
  ServeProcess serve(file);
  ASSERT_TRUE(passed(serve, 1)) << serve.err();
  const int half = connectTo(serve.port());
  ASSERT_GE(half, 0);
  send(half, "GET /metrics HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL);
  const int deaf = connectTo(serve.port());
  int small = 1024;
  setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int i = 0; i < 20; ++i) {
    const std::string get = "GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n";
    send(deaf, get.data(), get.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const long long before = serve.fetch()["passes"];
  const auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(request(serve.port(), "GET", "/healthz").status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(waitUntil([&] { return serve.fetch()["passes"].get<long long>() >= before + 3; },
                        std::chrono::seconds(3)));
  bool closed = false;
  readAll(half, std::chrono::seconds(8), &closed);
  EXPECT_TRUE(closed) << "the half request was not timed out";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
  close(half);
  close(deaf);
}

// 100 connections open at once: a few are served, the rest closed at once,
// the server's threads stay as they were, and it answers afterwards.
TEST_F(Serve, ManyConnectionsAreBoundedWithoutNewThreads) {
  const std::string file = config("", 50);  // no probes: no lookup threads come and go
  ServeProcess serve(file);
  ASSERT_TRUE(passed(serve, 1)) << serve.err();
  const int threads = serve.threads();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i)
    if (const int fd = connectTo(serve.port()); fd >= 0) fds.push_back(fd);  // refused: fine
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(serve.threads(), threads);
  for (int fd : fds) send(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 34, MSG_NOSIGNAL);
  int served = 0, refused = 100 - static_cast<int>(fds.size());
  for (int fd : fds) {
    bool closed = false;
    const std::string reply = readAll(fd, std::chrono::seconds(8), &closed);
    if (reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("ok: ") != std::string::npos)
      ++served;
    else if (reply.empty() && closed)
      ++refused;
    else
      ADD_FAILURE() << "neither served nor refused: " << reply;
    close(fd);
  }
  EXPECT_EQ(served + refused, 100);
  EXPECT_GE(served, 4) << "a few at once, not none";
  EXPECT_LE(served, 16) << "at most the bound at once";
  EXPECT_LE(serve.threads(), threads);
  EXPECT_EQ(request(serve.port(), "GET", "/healthz").status, 200);
}

// Clients that trickle a request, a byte at a time, each under the idle
// time-out, as long as they live; a client closed by the server comes back
// at once with a new connection.
class SlowClients {
 public:
  SlowClients(int port, int count, std::string from = {})
      : m_port(port), m_from(std::move(from)), m_fds(static_cast<std::size_t>(count), -1) {
    for (int& fd : m_fds) fd = open();
    m_thread = std::thread([this] { trickle(); });
  }
  ~SlowClients() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    for (int fd : m_fds)
      if (fd >= 0) close(fd);
  }
  int connections() const { return m_connections; }
  int rounds() const { return m_rounds; }

 private:
  int open() {
    const int fd = connectTo(m_port, m_from);
    if (fd >= 0) send(fd, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
    ++m_connections;
    return fd;
  }
  void trickle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(300), [&] { return m_stop; })) {
      for (int& fd : m_fds) {
        pollfd p{fd, POLLIN, 0};
        char c;
        const bool closed = fd < 0 || (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, 0) <= 0) ||
                            send(fd, "a", 1, MSG_NOSIGNAL) != 1;
        if (!closed) continue;
        if (fd >= 0) close(fd);
        fd = open();
      }
      ++m_rounds;
    }
  }
  int m_port;
  std::string m_from;
  std::vector<int> m_fds;
  std::atomic<int> m_connections{0};
  std::atomic<int> m_rounds{0};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

// Sixteen clients that trickle their requests, as many as the server has
// slots, keep neither Prometheus's scrape nor a health check out, from
// their own address or another.
TEST_F(Serve, SlowClientsCannotKeepAScrapeOut) {
  const std::string file = config("Server1=One;127.0.0.1:" + m_open.portText() + "\n", 200);
  ServeProcess serve(file);
  ASSERT_TRUE(passed(serve, 1)) << serve.err();
  SlowClients slow(serve.port(), 16);
  ASSERT_TRUE(waitUntil([&] { return slow.rounds() >= 2; }));  // a few trickles each
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto start = Clock::now();
    // As Prometheus asks.
    const Reply metrics =
        request(serve.port(), "GET", "/metrics",
                "User-Agent: Prometheus/2.42.0\r\nAccept: application/openmetrics-text;"
                "version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n"
                "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("\nvexilor_check_passes_total "), std::string::npos);
    EXPECT_EQ(request(serve.port(), "GET", "/healthz", {}, "127.0.0.2").status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_LT(slow.connections(), 16 * 20) << "the slow clients were not thrown out in a loop";
}

// The server over a check thread with nothing to check, under limits of the
// test's own.
class ServeLimitsTest : public ::testing::Test {
 protected:
  void start(const ServeLimits& limits) {
    const Settings settings = loadConfig(m_list, m_dir.write("V.ini", "[G]\n"));
    m_thread.start(m_list.take(), settings);
    std::string error;
    ASSERT_TRUE(m_server.start(*parseServeAddress("0", error), error, limits)) << error;
  }
  void TearDown() override {
    m_server.stop();
    m_thread.requestStop();
    m_thread.join();
  }
  int port() const { return m_server.port(); }
  TempDir m_dir;
  WatchList m_list;
  CheckThread m_thread;
  CheckServer m_server{m_thread, "t"};
};

// Reads one reply: its status, or 0 when the connection ends first.
int readReply(int fd) {
  std::string all;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    all.append(buf, static_cast<std::size_t>(n));
    const auto split = all.find("\r\n\r\n");
    const auto length = all.find("Content-Length: ");
    if (split == std::string::npos || length == std::string::npos) continue;
    if (all.size() - split - 4 >= std::stoul(all.substr(length + 16)))
      return std::stoi(all.substr(9, 3));
  }
  return 0;
}

// A request trickled within the idle time-out is still closed once the
// whole request has taken too long.
TEST_F(ServeLimitsTest, AWholeRequestIsBoundedInTime) {
  ServeLimits limits;
  limits.requestTime = std::chrono::milliseconds(800);
  start(limits);
  const auto t0 = Clock::now();
  const int slow = connectTo(port());
  ASSERT_GE(slow, 0);
  send(slow, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
  bool closed = false;
  while (!closed && Clock::now() - t0 < std::chrono::seconds(4)) {
    pollfd p{slow, POLLIN, 0};
    char c;
    closed = (poll(&p, 1, 100) > 0 && recv(slow, &c, 1, 0) <= 0) ||
             send(slow, "a", 1, MSG_NOSIGNAL) != 1;
  }
  EXPECT_TRUE(closed) << "a request trickled for 4 s was never closed";
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(700));
  // A request sent whole is answered as before.
  EXPECT_EQ(request(port(), "GET", "/healthz").status, 200);
  close(slow);
}

// One address holds its share of the slots and no more: connections from
// another address, made while it holds them, keep theirs while the first
// address opens more; its newest ones are served.
TEST_F(ServeLimitsTest, AnAddressHoldsOnlyItsShare) {
  ServeLimits limits;
  limits.connections = 6;
  limits.perAddress = 3;
  start(limits);
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> first, second;
  for (int i = 0; i < 6; ++i) first.push_back(connectTo(port(), "127.0.0.1"));
  for (int i = 0; i < 3; ++i) second.push_back(connectTo(port(), "127.0.0.2"));
  for (int i = 0; i < 10; ++i) first.push_back(connectTo(port(), "127.0.0.1"));
  int servedFirst = 0;
  for (int fd : second) {
    ASSERT_GE(fd, 0);
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readReply(fd), 200) << "the other address lost its slot";
  }
  for (int fd : first) {
    ASSERT_GE(fd, 0);
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    if (readReply(fd) == 200) ++servedFirst;
  }
  EXPECT_GE(servedFirst, 1);
  EXPECT_LE(servedFirst, 3);
  for (int fd : first) close(fd);
  for (int fd : second) close(fd);
  EXPECT_EQ(request(port(), "GET", "/healthz").status, 200);
}

// SIGTERM ends the server within a second, with a client mid-request and a
// probe waiting on a peer that never answers; the exit status is 0.
TEST_F(Serve, SigtermEndsWithinASecond) {
  HttpServer http;
  http.stall("/hang");
  http.start();
  const std::string file = config("Server1=Hang;" + http.url("/hang") + "\n");
  ServeProcess serve(file);
  ASSERT_GT(serve.port(), 0) << serve.err();
  ASSERT_TRUE(waitUntil([&] { return http.hits("/hang") > 0; }));
  const int half = connectTo(serve.port());
  send(half, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  kill(serve.pid(), SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return serve.exited(); }, std::chrono::seconds(3)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(serve.exitStatus(), 0) << serve.err();
  close(half);
}

// Wrong addresses, other options and a port in use are refused with 3.
TEST_F(Serve, RefusesWhatItCannotServe) {
  const std::string file = config("");
  const TcpListener busy;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--serve", "http"}, "port"},
      {{"--serve", "localhost:9117"}, "numeric"},
      {{"--serve", "::1:9117"}, "brackets"},
      {{"--serve", "[::1]"}, "brackets"},
      {{"--serve", "127.0.0.1:65536"}, "port"},
      {{"--serve", "127.0.0.1:-1"}, "port"},
      {{"--serve", "0", "--json"}, "no other option"},
      {{"--serve", "0", "--passes", "2"}, "no other option"},
      {{"--serve", busy.portText()}, "cannot listen"},
      {{"--serve"}, "needs"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", file});
    if (c.args.size() == 1) args = c.args;
    SCOPED_TRACE(args[args.size() > 1 ? 1 : 0]);
    const ProgramRun r = runProgram(buildProgram("vexilor-check"), args);
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// /healthz turns 503 while no item has been probed for longer than the
// checks may take, and 200 again once they move; /metrics says so too. The
// server and the check thread run here, with a short stall margin.
TEST(ServeHealth, StalledChecksAnswer503) {
  ShortHttpLimits limits;
  HttpServer http;
  http.stall("/hang");
  http.start();
  TempDir dir;
  WatchList list;
  const Settings settings = loadConfig(
      list, dir.write("V.ini", "[Options]\nCheckInterval=0\n[G]\nServer1=Hang;" + http.url("/hang") + "\n"));
  CheckThread thread;
  thread.setStallMargin(std::chrono::milliseconds(200));
  CheckServer server(thread, "t");
  std::string error;
  ASSERT_TRUE(server.start(*parseServeAddress("0", error), error)) << error;
  thread.start(list.take(), settings);
  // Each probe hangs for the whole request limit: the checks stall in it.
  EXPECT_TRUE(waitUntil([&] { return request(server.port(), "GET", "/healthz").status == 503; },
                        std::chrono::milliseconds(ShortHttpLimits::kTotalMs)));
  const Reply stalled = request(server.port(), "GET", "/healthz");
  EXPECT_NE(stalled.body.find("stalled"), std::string::npos) << stalled.body;
  EXPECT_NE(request(server.port(), "GET", "/metrics").body.find("\nvexilor_checks_stalled 1\n"),
            std::string::npos);
  // The limit ends the probe: the checks move again.
  EXPECT_TRUE(waitUntil([&] { return request(server.port(), "GET", "/healthz").status == 200; },
                        std::chrono::seconds(3)));
  server.stop();
  thread.requestStop();
  thread.join();
  EXPECT_EQ(request(server.port(), "GET", "/healthz").status, 0) << "stopped: nobody answers";
}

// A table of addresses: what --serve accepts and where it listens.
TEST(ServeHealth, AddressesAreNumericWithLoopbackByDefault) {
  struct Case {
    std::string text;
    std::string url;  // empty: refused
    bool loopback;
  };
  const Case cases[] = {
      {"9117", "http://127.0.0.1:9117/", true},
      {"0.0.0.0:80", "http://0.0.0.0:80/", false},
      {"127.1.2.3:80", "http://127.1.2.3:80/", true},
      {"[::1]:9117", "http://[::1]:9117/", true},
      {"[::]:9117", "http://[::]:9117/", false},
      {"192.0.2.1:", "", false},
      {"host:80", "", false},
      {"[::1:80", "", false},
      {"99999", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto a = parseServeAddress(c.text, error);
    ASSERT_EQ(a.has_value(), !c.url.empty()) << error;
    if (!a) continue;
    EXPECT_EQ(a->url(a->port), c.url);
    EXPECT_EQ(a->loopback(), c.loopback);
  }
}

}  // namespace
