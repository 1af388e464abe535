// The check thread with an acknowledgement store on a real file, probing
// ports on 127.0.0.1 that the test refuses, opens or leaves hanging.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "probe/HttpGet.h"
#include "store/AckStore.h"
#include "tests/engine/CheckThreadFixture.h"
#include "tests/store/HistoryFixture.h"

using namespace vxtest;
using std::chrono::milliseconds;

namespace {

constexpr int kTimeoutMs = 200;

// A port on 127.0.0.1 that refuses (bound, not listening) until the test
// opens it (it listens; the kernel completes every connection) or lets it
// hang (a full accept queue: connection attempts get no answer).
class SwitchPort {
 public:
  SwitchPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address(0);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no port on 127.0.0.1");
    m_port = ntohs(a.sin_port);
  }
  ~SwitchPort() {
    for (int c : m_fillers) ::close(c);
    ::close(m_fd);
  }
  std::string text() const { return std::to_string(m_port); }
  void open() { ASSERT_EQ(::listen(m_fd, 4096), 0); }
  void hang() {
    ASSERT_EQ(::listen(m_fd, 0), 0);
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a = address(m_port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      m_fillers.push_back(c);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }

 private:
  static sockaddr_in address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int m_fd = -1, m_port = 0;
  std::vector<int> m_fillers;
};

class AckBoard : public ::testing::Test {
 protected:
  void start(std::vector<WatchItem> items, int checkIntervalMs = 100) {
    m_thread.setAcknowledgements(m_store);
    m_thread.start(std::move(items), checkSettings(kTimeoutMs, checkIntervalMs));
  }
  BoardSnapshotPtr snap() const { return m_thread.snapshot(); }
  const ItemCounts counts() const { return snap()->counts; }
  bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    return waitUntil(done, milliseconds(ms));
  }
  // After a whole pass: a snapshot published inside a pass may show a port
  // down before its reason is written.
  bool waitForPassWithDown(int down) {
    return waitFor([&] { return snap()->passes >= 1 && counts().down == down; });
  }
  std::int64_t rowsInFile() {
    EXPECT_TRUE(m_store->flush(milliseconds(5000)));
    return countRows(m_path, "SELECT count(*) FROM acks");
  }

  TempDir m_dir;
  std::string m_path = m_dir.path() + "/history.sqlite";
  std::shared_ptr<AckStore> m_store = std::make_shared<AckStore>(m_path, quickAcks());
  CheckThread m_thread;  // ends before the store
};

// Acknowledged while down: counted apart, its port marked, through passes;
// up again: the acknowledgement is ended and gone from the store and the file.
TEST_F(AckBoard, AnAcknowledgedItemEndsItsAcknowledgementWhenUp) {
  SwitchPort port;
  start({makeTcpItem("G", "Svc", "127.0.0.1", port.text())});
  ASSERT_TRUE(waitForPassWithDown(1));
  const WatchItem down = snap()->items[0];
  ASSERT_EQ(down.message, port.text() + " refused");
  m_store->add(acknowledgeItem(down, nowMs(), 0, "known"));

  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 1; }));
  BoardSnapshotPtr s = snap();
  EXPECT_EQ(s->counts.down, 0);
  EXPECT_EQ(s->counts.up, 0);
  ASSERT_TRUE(s->items[0].ack);
  EXPECT_EQ(s->items[0].ack->scope, AckScope::Item);
  EXPECT_EQ(s->items[0].ack->note, "known");
  EXPECT_TRUE(s->items[0].portResults.at(0).acknowledged);
  EXPECT_EQ(s->acks->size(), 1u);

  // Probed again and again, still down for the same reason: it holds.
  const long long passes = m_thread.passes();
  ASSERT_TRUE(waitFor([&] { return m_thread.passes() >= passes + 3; }));
  EXPECT_EQ(counts().acknowledged, 1);
  EXPECT_EQ(m_store->current()->size(), 1u);
  EXPECT_EQ(rowsInFile(), 1);

  port.open();
  ASSERT_TRUE(waitFor([&] { return counts().up == 1; }));
  s = snap();
  EXPECT_FALSE(s->items[0].ack);
  EXPECT_FALSE(s->items[0].portResults.at(0).acknowledged);
  EXPECT_EQ(s->counts.acknowledged, 0);
  EXPECT_TRUE(s->acks->empty());
  EXPECT_TRUE(m_store->current()->empty());
  EXPECT_EQ(rowsInFile(), 0);
}

// Down for another reason (refused, then no answer): news again.
TEST_F(AckBoard, AnotherReasonEndsTheAcknowledgement) {
  SwitchPort port;
  start({makeTcpItem("G", "Svc", "127.0.0.1", port.text())});
  ASSERT_TRUE(waitForPassWithDown(1));
  m_store->add(acknowledgeItem(snap()->items[0], nowMs(), 0, {}));
  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 1; }));

  port.hang();
  ASSERT_TRUE(waitFor([&] { return counts().down == 1; }));
  const WatchItem item = snap()->items[0];
  EXPECT_NE(item.message.find("timed out"), std::string::npos) << item.message;
  EXPECT_FALSE(item.ack);
  EXPECT_FALSE(item.portResults.at(0).acknowledged);
  EXPECT_TRUE(m_store->current()->empty());
  EXPECT_EQ(rowsInFile(), 0);
}

// A port acknowledged while another of the item is down: only that port is
// marked; the item stays down.
TEST_F(AckBoard, APortAcknowledgementAloneLeavesTheItemDown) {
  const ClosedPort a, b;
  start({makeTcpItem("G", "Svc", "127.0.0.1", a.text() + "," + b.text())});
  ASSERT_TRUE(waitForPassWithDown(1));
  m_store->add(acknowledgeItem(snap()->items[0], nowMs(), 0, {}, a.text()));
  ASSERT_TRUE(waitFor([&] { return snap()->items[0].portResults.at(0).acknowledged; }));
  const long long passes = m_thread.passes();
  ASSERT_TRUE(waitFor([&] { return m_thread.passes() >= passes + 2; }));
  const BoardSnapshotPtr s = snap();
  EXPECT_EQ(s->counts.down, 1);
  EXPECT_EQ(s->counts.acknowledged, 0);
  EXPECT_FALSE(s->items[0].ack);
  EXPECT_TRUE(s->items[0].portResults.at(0).acknowledged);
  EXPECT_FALSE(s->items[0].portResults.at(1).acknowledged);
  EXPECT_EQ(m_store->current()->size(), 1u);
}

// A silence of a group covers its down items, not another group's, and
// outlives one of them coming up.
TEST_F(AckBoard, AGroupSilenceCoversItsDownItemsAndStaysWhenOneIsUp) {
  SwitchPort port;
  const ClosedPort stays, other;
  start({makeTcpItem("G", "Svc", "127.0.0.1", port.text()),
         makeTcpItem("G", "Stays", "127.0.0.1", stays.text()),
         makeTcpItem("H", "Other", "127.0.0.1", other.text())});
  ASSERT_TRUE(waitForPassWithDown(3));
  m_store->add(silence("G", nowMs(), nowMs() + kHourMs, "maintenance"));
  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 2; }));
  BoardSnapshotPtr s = snap();
  EXPECT_EQ(s->counts.down, 1);
  ASSERT_TRUE(s->items[0].ack);
  EXPECT_EQ(s->items[0].ack->scope, AckScope::Group);
  EXPECT_TRUE(s->items[0].portResults.at(0).acknowledged);
  EXPECT_FALSE(s->items[2].ack);

  port.open();
  ASSERT_TRUE(waitFor([&] { return counts().up == 1; }));
  const long long passes = m_thread.passes();
  ASSERT_TRUE(waitFor([&] { return m_thread.passes() >= passes + 2; }));
  s = snap();
  EXPECT_EQ(s->counts.acknowledged, 1);
  EXPECT_EQ(s->counts.down, 1);
  EXPECT_FALSE(s->items[0].ack);
  EXPECT_EQ(s->acks->size(), 1u);
  EXPECT_EQ(rowsInFile(), 1);
}

// Between two passes (a long CheckInterval) a change shows at once: one made
// through the thread's own store, and those of another program on the file.
TEST_F(AckBoard, ChangesBetweenPassesShowAtOnceAlsoFromAnotherProgram) {
  const ClosedPort a, b;
  start(
      {makeTcpItem("G", "A", "127.0.0.1", a.text()), makeTcpItem("H", "B", "127.0.0.1", b.text())},
      60000);
  ASSERT_TRUE(waitFor([&] { return m_thread.passes() == 1 && counts().down == 2; }));
  const Acknowledgement ackA = acknowledgeItem(snap()->items[0], nowMs(), 0, {});
  m_store->add(ackA);
  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 1; }, 2000));

  AckStore otherProgram(m_path, quickAcks());
  ASSERT_TRUE(m_store->flush(milliseconds(5000)));
  ASSERT_TRUE(waitFor([&] { return otherProgram.current()->size() == 1; }));
  otherProgram.add(silence("H", nowMs(), nowMs() + kHourMs, {}));
  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 2; }, 2000));
  EXPECT_EQ(snap()->items[1].ack->scope, AckScope::Group);

  otherProgram.end(ackA);
  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 1 && counts().down == 1; }, 2000));
  EXPECT_FALSE(snap()->items[0].ack);
  EXPECT_EQ(m_thread.passes(), 1) << "no pass was needed";
}

// Acknowledgements outlive the program: a new store and thread on the file
// mark the item as soon as it is probed (and not before: not checked yet).
TEST_F(AckBoard, AnAcknowledgementOutlivesARestart) {
  const ClosedPort closed;
  const WatchItem item = makeTcpItem("G", "Svc", "127.0.0.1", closed.text());
  {
    AckStore before(m_path, quickAcks());
    WatchItem down = item;
    down.status = "F";
    down.portResults = {{closed.text(), std::stoi(closed.text()), false, "refused", false}};
    down.message = portResultsMessage(down.portResults);
    before.add(acknowledgeItem(down, nowMs(), 0, {}));
  }
  ASSERT_TRUE(m_store->waitForRead(milliseconds(5000)));
  start({item});
  EXPECT_FALSE(snap()->items[0].ack);
  ASSERT_TRUE(waitFor([&] { return m_thread.passes() >= 2; }));
  EXPECT_EQ(counts().acknowledged, 1);
  EXPECT_EQ(counts().down, 0);
  EXPECT_EQ(m_store->current()->size(), 1u);
}

// A single pass (the checker's) already sees what the file holds, however
// quickly its probes end.
TEST_F(AckBoard, ASinglePassAppliesWhatTheFileHolds) {
  const ClosedPort a, b;
  std::vector<WatchItem> items = {makeTcpItem("G", "A", "127.0.0.1", a.text()),
                                  makeTcpItem("H", "B", "127.0.0.1", b.text())};
  {
    AckStore before(m_path, quickAcks());
    WatchItem down = items[0];
    down.status = "F";
    down.portResults = {{a.text(), std::stoi(a.text()), false, "refused", false}};
    down.message = portResultsMessage(down.portResults);
    before.add(acknowledgeItem(down, nowMs(), 0, {}));
    before.add(silence("H", nowMs(), nowMs() + kHourMs, {}));
  }
  m_store = std::make_shared<AckStore>(m_path, quickAcks());  // made just now, as the checker does
  m_thread.setMaxPasses(1);
  start(items);
  ASSERT_TRUE(waitFor([&] { return m_thread.finished(); }));
  EXPECT_EQ(counts().acknowledged, 2);
  EXPECT_EQ(counts().down, 0);
  EXPECT_EQ(snap()->acks->size(), 2u);
}

// A reply whose body trickles in and then stops tells, when it times out,
// how long it waited and how much came: figures that differ from probe to
// probe. The acknowledgement holds through them.
TEST_F(AckBoard, ATimedOutTrickleKeepsItsAcknowledgement) {
  std::atomic<int> hits{0};
  std::atomic<bool> leaving{false};
  HttpServer http;
  http.get("/alive", [&](const httplib::Request&, httplib::Response& rs) {
    const std::size_t first = 3 + static_cast<std::size_t>(hits++ % 4);
    rs.set_content_provider(100, "application/json",
                            [first, &leaving](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                              if (offset == 0) return sink.write(std::string(first, ' ').data(), first);
                              // The rest never comes; the client gives up first.
                              for (int i = 0; i < 100 && !leaving; ++i)
                                std::this_thread::sleep_for(milliseconds(10));
                              return false;
                            });
  });
  http.start();
  WatchItem item = makeHttpAliveItem("G", "Slow", http.url("/alive"));
  item.timeoutMs = 300;
  start({item});
  ASSERT_TRUE(waitFor([&] { return snap()->passes >= 1 && counts().down == 1; }));
  const WatchItem down = snap()->items[0];
  ASSERT_NE(down.message.find("timed out"), std::string::npos) << down.message;
  m_store->add(acknowledgeItem(down, nowMs(), 0, {}));
  ASSERT_TRUE(waitFor([&] { return counts().acknowledged == 1; }));

  const int seen = hits.load();
  ASSERT_TRUE(waitFor([&] {
    return hits.load() >= seen + 3 && snap()->items[0].message != down.message;
  }));
  const long long passes = m_thread.passes();
  ASSERT_TRUE(waitFor([&] { return m_thread.passes() >= passes + 1; }));
  EXPECT_EQ(counts().acknowledged, 1) << snap()->items[0].message << " | " << down.message;
  EXPECT_EQ(m_store->current()->size(), 1u);
  leaving = true;
}

// A day later (the time handed in, as the probe and the rules take it) an
// acknowledged certificate warning counts one day less and still holds; a
// certificate that has ended is news.
TEST(AckRules, AnAcknowledgedCertificateHoldsADayLater) {
  constexpr std::int64_t kDaySec = 86400;
  const std::int64_t now = 1'800'000'000;
  const std::int64_t notAfter = now + 13 * kDaySec + 3600;
  WatchItem item = makeHttpAliveItem("G", "Site", "https://127.0.0.1:9/alive");
  item.status = "F";
  item.message = certificateWarning(notAfter, 14, now);
  const Acknowledgement ack = acknowledgeItem(item, now * 1000, 0, {});

  WatchItem nextDay = item;
  nextDay.message = certificateWarning(notAfter, 14, now + kDaySec);
  ASSERT_NE(nextDay.message, item.message);
  std::vector<Acknowledgement> ended;
  applyAcknowledgements(nextDay, {ack}, (now + kDaySec) * 1000, ended);
  EXPECT_TRUE(isItemAcknowledged(nextDay)) << item.message << " | " << nextDay.message;
  EXPECT_TRUE(ended.empty());

  WatchItem over = item;
  over.message = certificateWarning(notAfter, 14, notAfter + kDaySec);
  applyAcknowledgements(over, {ack}, (notAfter + kDaySec) * 1000, ended);
  EXPECT_FALSE(isItemAcknowledged(over)) << over.message;
  EXPECT_EQ(ended, std::vector{ack});
}

}  // namespace
