// The check thread's schedule: probes side by side, each item on its own
// timer, so that what hangs delays only itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigLoader.h"
#include "engine/CheckThread.h"
#include "tests/engine/CheckThreadFixture.h"
#include "tests/support/HeldRoute.h"
#include "tests/support/ShortHttpLimits.h"
#include "tests/support/TestSupport.h"

using namespace vxtest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The items of a configuration text, as the loader makes them.
struct Board {
  TempDir dir;
  std::string file;
  std::vector<WatchItem> items;
  Settings settings;
  explicit Board(const std::string& text) { write(text); }
  void write(const std::string& text) {
    file = dir.write("V.ini", text);
    WatchList list;
    settings = loadConfig(list, file);
    items = list.take();
  }
};

// Records when a published snapshot first shows the item titled `title` in
// a state: the moment the board would turn.
class Watch {
 public:
  explicit Watch(std::string title) : m_title(std::move(title)) {}
  CheckThread::PublishHandler handler() {
    return [this](BoardSnapshotPtr s) {
      std::lock_guard<std::mutex> g(m_lock);
      for (const WatchItem& item : s->items)
        if (item.title == m_title) {
          const ItemState state = itemState(item);
          if (state == ItemState::Up && !m_up) m_up = steady_clock::now();
          if (state == ItemState::Down) {
            if (!m_down) m_down = steady_clock::now();
            m_everDown = true;
          }
        }
    };
  }
  bool up() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_up.has_value();
  }
  std::optional<steady_clock::time_point> down() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_down;
  }
  bool everDown() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_everDown;
  }

 private:
  std::string m_title;
  std::mutex m_lock;
  std::optional<steady_clock::time_point> m_up, m_down;
  bool m_everDown = false;
};

// A port that answers until the test closes it.
class ClosablePort {
 public:
  int port() const { return m_port; }
  void close() { m_listener.reset(); }

 private:
  std::optional<AcceptingListener> m_listener{std::in_place};
  int m_port = m_listener->port();
};

// Runs the board until the item titled "Watched" is up, closes its port, and
// returns how long the board took to show it down.
long long timeToRed(const std::string& text, ClosablePort& watched) {
  Board board(text);
  Watch watch("Watched");
  CheckThread t;
  t.start(board.items, board.settings, watch.handler());
  EXPECT_TRUE(waitUntil([&] { return watch.up(); }, std::chrono::seconds(20)));
  // At some point in its interval, not right after a probe.
  std::this_thread::sleep_for(milliseconds(300));
  const auto closed = steady_clock::now();
  watched.close();
  EXPECT_TRUE(waitUntil([&] { return watch.down().has_value(); }, std::chrono::seconds(20)));
  const auto down = watch.down();
  t.requestStop();
  t.join();
  return down ? std::chrono::duration_cast<milliseconds>(*down - closed).count() : -1;
}

// 5 HTTP servers that accept and never answer, 20 ports whose listener's
// queue is full, and the one watched port: the port shows down within its
// interval, its time-out and half a second, as if nothing else were there.
TEST(TimeToRed, HangingNeighboursDoNotDelayAFailure) {
  std::vector<std::unique_ptr<TcpListener>> silentHttp;
  TcpListener full;
  full.stopAnswering();
  ClosablePort watched;
  std::string text = "[Options]\nTimeout=200\nCheckInterval=1000\n[Hanging]\n";
  for (int i = 0; i < 5; ++i) {
    silentHttp.push_back(std::make_unique<TcpListener>());
    text += "Server=Web" + std::to_string(i) + ";http://127.0.0.1:" +
            silentHttp.back()->portText() + "/alive\n";
  }
  for (int i = 0; i < 20; ++i) text += "Server=Port" + std::to_string(i) + ";127.0.0.1:" + full.portText() + "\n";
  text += "[Healthy]\nServer=Watched;127.0.0.1:" + std::to_string(watched.port()) + "\n";
  const long long ms = timeToRed(text, watched);
  std::printf("time to red beside 25 hanging items: %lld ms (bound 1700 ms)\n", ms);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 1000 + 200 + 500);
}

// The same among 1,000 items of which 200 hang. 1,000 starts 2 ms apart take
// 2 s, so this board runs with an interval of 2.5 s.
TEST(TimeToRed, TwoHundredHangingAmongAThousand) {
  std::vector<std::unique_ptr<TcpListener>> silentHttp;
  for (int i = 0; i < 5; ++i) silentHttp.push_back(std::make_unique<TcpListener>());
  TcpListener full;
  full.stopAnswering();
  AcceptingListener open;
  ClosablePort watched;
  std::string text = "[Options]\nTimeout=200\nCheckInterval=2500\n[Board]\n";
  for (int i = 0; i < 40; ++i)
    text += "Server=Web" + std::to_string(i) + ";http://127.0.0.1:" +
            silentHttp[i % 5]->portText() + "/alive\n";
  for (int i = 0; i < 160; ++i)
    text += "Server=Silent" + std::to_string(i) + ";127.0.0.1:" + full.portText() + "\n";
  for (int i = 0; i < 399; ++i)
    text += "Server=Up" + std::to_string(i) + ";127.0.0.1:" + std::to_string(open.port()) + "\n";
  text += "Server=Watched;127.0.0.1:" + std::to_string(watched.port()) + "\n";
  for (int i = 399; i < 799; ++i)
    text += "Server=Up" + std::to_string(i) + ";127.0.0.1:" + std::to_string(open.port()) + "\n";
  const long long ms = timeToRed(text, watched);
  std::printf("time to red beside 200 hanging of 1,000 items: %lld ms (bound 3200 ms)\n", ms);
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 2500 + 200 + 500);
}

// A failed probe is tried again before the item shows down; one that
// succeeds on a try again never shows down.
TEST(Schedule, RetriesTryAgainBeforeTheItemShowsDown) {
  HttpServer http;
  std::atomic<int> flakyHits{0};
  http.get("/flaky", [&](const httplib::Request&, httplib::Response& rs) {
    // Every other request fails.
    rs.status = flakyHits++ % 2 == 0 ? 503 : 200;
    rs.set_content(R"({"status":"OK"})", "application/json");
  });
  http.serve("/broken", "{}", 500);
  http.start();
  Board board("[Options]\nCheckInterval=100\n[G]\nServer1=Flaky;" + http.url("/flaky") +
              ";retries=1\nServer2=Broken;" + http.url("/broken") + ";retries=2\n");
  Watch flaky("Flaky"), broken("Broken");
  CheckThread t;
  t.setMaxPasses(3);
  const auto began = steady_clock::now();
  t.start(board.items, board.settings, [&](BoardSnapshotPtr s) {
    flaky.handler()(s);
    broken.handler()(s);
  });
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_FALSE(flaky.everDown()) << "a failure that a try again mends never shows";
  EXPECT_EQ(itemState(t.snapshot()->items[0]), ItemState::Up);
  // Three tries a quarter of a second apart before the first result.
  ASSERT_TRUE(broken.down().has_value());
  EXPECT_GE(*broken.down() - began, milliseconds(2 * CheckThread::kRetryPauseMs));
  EXPECT_EQ(http.hits("/broken") % 3, 0) << http.hits("/broken");
  EXPECT_GE(http.hits("/broken"), 9);
}

// An item's own interval: it is asked once while the others go round, and
// the passes go on counting it with its last result.
TEST(Schedule, AnItemOfItsOwnIntervalCountsWithItsLastResult) {
  DocServer http;
  http.route("/slow", R"({"status":"OK"})");
  http.route("/fast", R"({"status":"OK"})");
  http.start();
  Board board("[Options]\nCheckInterval=20\n[G]\nServer1=Slow;" + http.url("/slow") +
              ";every=1h\nServer2=Fast;" + http.url("/fast") + "\n");
  ASSERT_EQ(board.items[0].everyMs, 3600000);
  CheckThread t;
  t.setMaxPasses(10);
  t.start(board.items, board.settings);
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_EQ(t.passes(), 10);
  EXPECT_EQ(http.hits("/slow"), 1);
  EXPECT_GE(http.hits("/fast"), 10);
  EXPECT_EQ(itemState(t.snapshot()->items[0]), ItemState::Up);
}

// timeout= bounds an HTTP item's whole request and a port's connect wait.
TEST(Schedule, AnItemsOwnTimeOutBoundsItsProbe) {
  TcpListener silent;  // accepts in the kernel, never answers
  TcpListener full;
  full.stopAnswering();
  Board board("[Options]\nTimeout=5000\nCheckInterval=60000\n[G]\nServer1=Web;http://127.0.0.1:" +
              silent.portText() + "/alive;timeout=300\nServer2=Port;127.0.0.1:" +
              full.portText() + ";timeout=100\n");
  CheckThread t;
  t.setMaxPasses(1);
  const auto began = steady_clock::now();
  t.start(board.items, board.settings);
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }, std::chrono::seconds(5)));
  const auto took = steady_clock::now() - began;
  t.join();
  const auto& items = t.snapshot()->items;
  EXPECT_EQ(items[0].status, "F");
  EXPECT_NE(items[0].message.find("timed out"), std::string::npos) << items[0].message;
  EXPECT_EQ(items[1].message, full.portText() + " timed out after 100 ms");
  EXPECT_LT(took, std::chrono::seconds(3)) << "not the 10 s of the default limit";
}

// No more probes are in flight than MaxInFlight allows; the rest wait their turn.
TEST(Schedule, InFlightIsBounded) {
  HttpServer http;
  HeldRoute held(http, "/held");
  http.start();
  std::string text = "[Options]\nMaxInFlight=3\nCheckInterval=60000\n[G]\n";
  for (int i = 0; i < 6; ++i) text += "Server=H" + std::to_string(i) + ";" + http.url("/held") + "\n";
  Board board(text);
  ASSERT_EQ(board.settings.maxInFlight, 3);
  CheckThread t;
  t.setMaxPasses(1);
  t.start(board.items, board.settings);
  ASSERT_TRUE(waitUntil([&] { return held.held() == 3; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(held.held(), 3);
  held.release();
  ASSERT_TRUE(waitUntil([&] { return t.finished(); }));
  t.join();
  EXPECT_EQ(held.held(), 6);
  EXPECT_EQ(t.snapshot()->counts.up, 6);
}

// A listener that accepts and keeps the connections, to tell when a peer
// has closed one.
class KeepingListener {
 public:
  KeepingListener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    ::listen(m_fd, 16);
  }
  ~KeepingListener() {
    for (int c : m_accepted) ::close(c);
    ::close(m_fd);
  }
  int port() const { return m_port; }
  // Accepts one connection, waiting up to a second; false when none came.
  bool accept() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    m_accepted.push_back(c);
    return true;
  }
  // Whether the peer of the last connection closed it, waiting up to a second.
  bool peerClosed() {
    const auto until = steady_clock::now() + std::chrono::seconds(1);
    while (steady_clock::now() < until) {
      pollfd p{m_accepted.back(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      // The request comes first; the end of the stream after it.
      const ssize_t r = ::recv(m_accepted.back(), buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0) return true;
    }
    return false;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::vector<int> m_accepted;
};

// A reload takes the new list while probes are in flight: the probe of an
// item that went is dropped and its connection closed; the others go on.
TEST(Schedule, AReloadDropsTheProbesOfItemsThatWent) {
  KeepingListener hanging;
  DocServer http;
  http.route("/alive", R"({"status":"OK"})");
  http.start();
  const std::string kept = "Server1=Kept;" + http.url("/alive") + "\n";
  Board board("[Options]\nCheckInterval=50\n[G]\n" + kept + "Server2=Gone;http://127.0.0.1:" +
              std::to_string(hanging.port()) + "/alive\n");
  CheckThread t;
  t.start(board.items, board.settings);
  ASSERT_TRUE(hanging.accept());
  board.write("[Options]\nCheckInterval=50\n[G]\n" + kept);
  t.requestReload();
  EXPECT_TRUE(hanging.peerClosed()) << "the dropped probe's connection stays open";
  ASSERT_TRUE(waitUntil([&] { return t.snapshot()->items.size() == 1; }));
  const int hits = http.hits("/alive");
  EXPECT_TRUE(waitUntil([&] { return http.hits("/alive") > hits + 2; }));
  t.requestStop();
  t.join();
  EXPECT_EQ(t.snapshot()->items[0].status, "T");
}

// Reloads, stops and changes of per-item settings while probes are in flight:
// nothing crashes, hangs or mixes the lists up (the thread tests run under
// TSan too).
TEST(Schedule, ChaosOfReloadsAndStopsWhileProbesAreInFlight) {
  ShortHttpLimits limits;
  HttpServer http;
  http.serve("/ok", R"({"status":"OK"})");
  http.serve("/down", R"({"status":"DOWN","message":"no"})");
  http.serve("/sensors", R"({"sensors":[{"name":"a","status":"OK"},{"name":"b","status":"F"}]})");
  http.stall("/stall");
  http.start();
  TcpListener full;
  full.stopAnswering();
  AcceptingListener open;
  const ClosedPort closed;
  const std::vector<std::string> lines = {
      "Server=Ok;" + http.url("/ok"),
      "Server=Down;" + http.url("/down"),
      "Server=Stall;" + http.url("/stall"),
      "ImportStatus=" + http.url("/sensors"),
      "Page=Page;" + http.url("/ok"),
      "Server=Open;127.0.0.1:" + std::to_string(open.port()),
      "Server=Closed;127.0.0.1:" + closed.text(),
      "Server=Full;127.0.0.1:" + full.portText(),
      "Server=Mixed;127.0.0.1:" + std::to_string(open.port()) + "," + closed.text() + "," +
          full.portText(),
  };
  const std::vector<std::string> settings = {"", ";timeout=50", ";timeout=400;retries=1",
                                             ";every=0", ";every=1h", ";retries=2;every=30"};
  std::mt19937 random(12345);
  auto boardText = [&](std::size_t& count) {
    std::string text = "[Options]\nTimeout=150\nCheckInterval=" +
                       std::to_string(random() % 3 * 20) + "\nMaxInFlight=" +
                       std::to_string(1 + random() % 8) + "\n[G]\n";
    count = 0;
    for (const std::string& line : lines)
      if (random() % 3 != 0) {
        text += line + settings[random() % settings.size()] + "\n";
        ++count;
      }
    return text;
  };
  for (int round = 0; round < 6; ++round) {
    std::size_t count = 0;
    Board board(boardText(count));
    CheckThread t;
    t.start(board.items, board.settings);
    for (int reload = 0; reload < 8; ++reload) {
      std::this_thread::sleep_for(milliseconds(random() % 60));
      board.write(boardText(count));
      t.requestReload();
    }
    // The last list arrives and the probes go on with it.
    ASSERT_TRUE(waitUntil([&] {
      const auto snapshot = t.snapshot();
      std::size_t shown = 0;
      for (const WatchItem& item : snapshot->items)
        if (item.kind != ItemKind::Sensor) ++shown;
      return shown == count;
    }));
    std::this_thread::sleep_for(milliseconds(random() % 100));
    const auto stop = steady_clock::now();
    t.requestStop();
    t.join();
    EXPECT_LT(steady_clock::now() - stop, std::chrono::seconds(2));
  }
}

}  // namespace
