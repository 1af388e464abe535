// The board session with its real loader, check thread and watcher: real
// files in a temporary configuration home, HTTP servers on 127.0.0.1, the
// GUI thread's event loop on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSignalSpy>
#include <QWidget>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "board/BoardSession.h"
#include "store/AckStore.h"
#include "engine/CheckThread.h"
#include "desktop/ConfigFileWatcher.h"
#include "platform/PlatformPaths.h"
#include "tests/engine/CheckThreadFixture.h"
#include "tests/support/HeldRoute.h"
#include "tests/support/NotificationBus.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using vxtest::processEventsFor;
using vxtest::processEventsUntil;

namespace {

using vxtest::openBoxes;

class Session : public ::testing::Test {
 protected:
  void writeConf(const std::string& text) { home.write("Tallomir/Vexilor/Vexilor.ini", text); }

  vxtest::TempDir home;
  vxtest::ScopedEnv env{"XDG_CONFIG_HOME", home.path()};
  QWidget window;
};

// A result that changes once is published once: one changed() signal, and
// the state already tells it when the signal comes, so a window that
// repaints on the signal paints the new state at once. A reader's snapshot
// stays as it was.
TEST_F(Session, OneChangeIsOneSnapshotInItsState) {
  vxtest::DocServer http;
  http.route("/alive", R"({"status":"OK"})");
  http.start();
  writeConf("[Options]\nCheckInterval=50\nTimeout=200\n[G]\nServer1=Web;" + http.url("/alive") +
            "\n");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Up; }));
  processEventsFor(300);  // passes that change nothing publish nothing
  const BoardSnapshotPtr before = session.snapshot();

  QSignalSpy changes(&session, &BoardSession::changed);
  std::vector<BoardState> statesSeen;
  QObject::connect(&session, &BoardSession::changed, &session,
          [&] { statesSeen.push_back(session.state()); });
  http.set("/alive", R"({"status":"DOWN","message":"disk full"})");
  ASSERT_TRUE(processEventsUntil([&] { return !statesSeen.empty(); }));
  processEventsFor(300);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(statesSeen, std::vector<BoardState>{BoardState::Down});
  EXPECT_EQ(session.snapshot()->items[0].message, "disk full");
  EXPECT_EQ(session.snapshot()->counts.down, 1);
  EXPECT_EQ(before->items[0].status, "T") << "a snapshot once taken never changes";
  EXPECT_EQ(before->counts.up, 1);
}

// Includes that never answer hold neither the options nor a stop: the
// options come first, and stop() ends the load at once; nothing it would
// have handed over arrives afterwards.
TEST_F(Session, FirstLoadBehindAHangingIncludeGivesTheOptionsAndStops) {
  vxtest::HttpServer http;
  http.stall("/hang");
  http.start();
  writeConf("[Options]\nAlign=Right\nWidth=150\n[A]\nServer1=Local;127.0.0.1:1\nImport1=" +
            http.url("/hang") + "\n");
  BoardSession session({}, &window);
  QSignalSpy loaded(&session, &BoardSession::firstLoadDone);
  ASSERT_TRUE(processEventsUntil([&] { return session.optionsKnown(); }));
  EXPECT_EQ(session.settings().align, "RIGHT");
  EXPECT_EQ(session.settings().width, 150);
  ASSERT_TRUE(processEventsUntil([&] { return http.hits("/hang") == 1; }));
  EXPECT_FALSE(session.firstLoadFinished());
  session.start();  // waits for the load

  QElapsedTimer clock;
  clock.start();
  session.stop();
  EXPECT_LT(clock.elapsed(), 2000) << "the stop waited for the include";
  processEventsFor(200);
  EXPECT_EQ(loaded.count(), 0);
  EXPECT_EQ(session.checkThread(), nullptr);
  EXPECT_TRUE(session.snapshot()->items.empty());
  EXPECT_FALSE(session.configWatcher()->isActive());
}

// A file that cannot be read: the error comes in a box that holds nothing,
// the board starts empty with the defaults, and the stop closes the box.
TEST_F(Session, UnreadableFileIsReportedInABoxThatTheStopCloses) {
  std::filesystem::create_directories(home.path() + "/Tallomir/Vexilor/Vexilor.ini");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return !openBoxes(window).empty(); }));
  QMessageBox* box = openBoxes(window).front();
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_TRUE(box->text().contains(QString::fromStdString(session.settings().configFile)))
      << box->text().toStdString();
  EXPECT_TRUE(processEventsUntil([&] { return session.checkThread() != nullptr; }))
      << "the checks go on";
  EXPECT_TRUE(processEventsUntil([&] { return session.snapshot()->passes > 0; }));
  EXPECT_EQ(session.state(), BoardState::Down) << "the bar behind the box is not lime";
  session.stop();
  EXPECT_TRUE(openBoxes(window).empty());
}

// A configuration that cannot be had is never an empty board that looks up:
// one down row names the file and says why, behind the error box.
TEST_F(Session, AConfigurationThatCannotBeHadIsADownRow) {
  // A file where the folder should be: the template cannot be copied.
  home.write("Tallomir", "not a folder");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.checkThread() != nullptr; }));
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->passes > 0; }));
  const auto& items = session.snapshot()->items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, session.settings().configFile);
  EXPECT_NE(items[0].message.find("does not exist"), std::string::npos) << items[0].message;
  EXPECT_EQ(session.state(), BoardState::Down);
  EXPECT_FALSE(openBoxes(window).empty());
  session.stop();
}

// An edit of the file reaches the board through the watcher and a reload,
// with nothing else to do for the window; a change before the thread runs
// is kept for it.
TEST_F(Session, EditsReloadTheBoard) {
  writeConf("[G]\nServer1=First;127.0.0.1:1\n");
  BoardSession session({}, &window);
  ASSERT_TRUE(processEventsUntil([&] { return session.firstLoadFinished(); }));
  ASSERT_TRUE(processEventsUntil([&] { return session.configWatcher()->isWatchingFolder(); }));
  writeConf("[G]\nServer1=Second;127.0.0.1:1\n");
  processEventsFor(300);  // reported before the thread exists
  EXPECT_EQ(session.snapshot()->items[0].title, "First");
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->items[0].title == "Second"; }));
  writeConf("[G]\nServer1=Third;127.0.0.1:1\nServer2=More;127.0.0.1:1\n");
  EXPECT_TRUE(processEventsUntil([&] { return session.snapshot()->items.size() == 2; }));
}

// Lines the loader does not use are counted at every load: the foot note
// says how many after the first load, and goes once an edit mends them.
TEST_F(Session, FootNoteCountsTheLinesNotUnderstood) {
  writeConf("[Option]\nCheckInterval=50\n[G]\nSever1=A;127.0.0.1:1\nServer2=B;127.0.0.1:1\n");
  BoardSession session({}, &window);
  ASSERT_TRUE(processEventsUntil([&] { return session.firstLoadFinished(); }));
  EXPECT_EQ(session.footNote(), "3 lines not understood: vexilor-check --lint");
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.configWatcher()->isWatchingFolder(); }));
  writeConf("[Options]\nCheckInterval=50\n[G]\nServer1=A;127.0.0.1:1\nServer2=B;127.0.0.1:1\n");
  EXPECT_TRUE(processEventsUntil([&] { return session.footNote().isEmpty(); }));
}

// The first run copies the template: until the file is edited, the foot
// note says how; the edit ends it.
TEST_F(Session, FirstRunHintUntilTheFileIsEdited) {
  const std::string conf = home.path() + "/Tallomir/Vexilor/Vexilor.ini";
  ASSERT_FALSE(std::filesystem::exists(conf));
  BoardSession session({}, &window);
  session.setFirstRunHint("Edit {file} now");
  ASSERT_TRUE(processEventsUntil([&] { return session.firstLoadFinished(); }));
  ASSERT_TRUE(std::filesystem::exists(conf)) << "the template was not copied";
  EXPECT_EQ(session.footNote().toStdString(), "Edit " + conf + " now");
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.configWatcher()->isWatchingFolder(); }));
  std::ofstream(conf, std::ios::app) << "[Mine]\nServer1=A;127.0.0.1:1\n";
  EXPECT_TRUE(processEventsUntil([&] { return session.footNote().isEmpty(); }));
}

// A reload keeps what the notifications announced: a kept row that went
// down meanwhile is news, a new row that is down is not.
TEST_F(Session, AReloadKeepsWhatWasAnnounced) {
  vxtest::NotificationBus bus;
  ASSERT_TRUE(bus.error().isEmpty()) << bus.error().toStdString();
  vxtest::ScopedEnv busEnv{"DBUS_SESSION_BUS_ADDRESS", bus.bus.address.toStdString()};
  vxtest::DocServer http;
  http.route("/alive", R"({"status":"OK"})");
  http.start();
  const vxtest::ClosedPort closed;
  // Passes come only at the start and after a reload, so the pass after the
  // reload is the first to see Web down.
  const std::string conf =
      "[Options]\nNotify=1\nTimeout=200\nCheckInterval=600000\n[G]\nServer1=Web;" +
      http.url("/alive") + "\n";
  writeConf(conf);
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Up; }));
  ASSERT_TRUE(processEventsUntil([&] { return session.configWatcher()->isWatchingFolder(); }));
  http.set("/alive", R"({"status":"DOWN"})");
  writeConf(conf + "Server2=New;127.0.0.1:" + closed.text() + "\n");
  ASSERT_TRUE(processEventsUntil([&] { return !bus.service.calls.empty(); }));
  processEventsFor(300);
  ASSERT_EQ(bus.service.calls.size(), 1u);
  EXPECT_EQ(bus.service.calls[0].summary, "G/Web down");
  EXPECT_EQ(session.snapshot()->counts.down, 2);
}

// The diagnostic box holds new probes back until it is closed; the stop
// ends the wait and closes the box.
TEST_F(Session, DiagnosticBoxHoldsTheThreadUntilTheStop) {
  const vxtest::ClosedPort closed;
  // Probed again at once, were it not for the box.
  writeConf("[Options]\nCheckInterval=0\n[G]\nServer1=Web;http://127.0.0.1:" +
            closed.text() + "/alive\n");
  BoardSession session({}, &window);
  session.setDiagnosticMode(true);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return !openBoxes(window).empty(); }));
  processEventsFor(100);
  EXPECT_EQ(session.passes(), 1) << "new probes wait for the box";
  QElapsedTimer clock;
  clock.start();
  session.stop();
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_TRUE(openBoxes(window).empty());
}

// ---- acknowledging and silencing ----

using namespace std::chrono_literals;

// A port on 127.0.0.1 held by the test all along: refused while closed (a
// bound socket that never listens), open while a second socket bound to it
// listens.
class SwitchedPort {
 public:
  SwitchedPort() {
    m_holder = boundTo(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(m_holder, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~SwitchedPort() {
    close();
    ::close(m_holder);
  }
  SwitchedPort(const SwitchedPort&) = delete;
  SwitchedPort& operator=(const SwitchedPort&) = delete;
  std::string text() const { return std::to_string(m_port); }
  void open() {
    m_listener = boundTo(m_port);
    if (::listen(m_listener, 64) != 0) throw std::runtime_error("listen failed");
  }
  void close() {
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
  }

 private:
  static int boundTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind failed");
    return fd;
  }
  int m_holder = -1, m_listener = -1, m_port = 0;
};

// The history file (and the acknowledgements in it) of each test its own.
class AckSession : public Session {
 protected:
  // The session's board painted as the dashboard shows it.
  static QImage paintOf(BoardSession& session) {
    QWidget board;
    board.resize(1000, 600);
    QImage image(board.size(), QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.setFont(boardFont(BoardLayout::Dashboard));
    session.paint(painter, board, BoardLayout::Dashboard);
    return image;
  }
  // Pixels of a colour inside the first painted row.
  static int pixelsInFirstRow(BoardSession& session, const QImage& image, Rgb colour) {
    const auto& rows = session.painted(BoardLayout::Dashboard).rows;
    if (rows.empty()) return -1;
    int n = 0;
    const BoardRect& r = rows[0].rect;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += (image.pixel(x, y) & 0xFFFFFF) == colour;
    return n;
  }
  static std::int64_t nowMs() { return toHistoryTime(std::chrono::system_clock::now()); }

  vxtest::TempDir state;
  vxtest::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
};

// An acknowledged down row is amber and the board lime; the port coming up
// ends the acknowledgement, and going down again is news once more.
TEST_F(AckSession, AcknowledgedUntilUpThenDownIsNewsAgain) {
  vxtest::NotificationBus bus;
  ASSERT_TRUE(bus.error().isEmpty()) << bus.error().toStdString();
  vxtest::ScopedEnv busEnv{"DBUS_SESSION_BUS_ADDRESS", bus.bus.address.toStdString()};
  SwitchedPort port;
  writeConf("[Options]\nNotify=1\nTimeout=200\nCheckInterval=100\n[G]\nServer1=Db;127.0.0.1:" +
            port.text() + "\n");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Down; }));
  EXPECT_GT(pixelsInFirstRow(session, paintOf(session), BoardColor::kRed), 0);

  session.acknowledge(session.snapshot()->items[0], 0ms, "disk swap");
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Up; }));
  EXPECT_EQ(session.snapshot()->counts.acknowledged, 1);
  EXPECT_EQ(session.snapshot()->counts.down, 0);
  const auto acks = session.acknowledgements();
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ(acks->at(0).reason, port.text() + " refused");
  EXPECT_EQ(acks->at(0).note, "disk swap");
  EXPECT_EQ(acks->at(0).untilMs, 0);
  const QImage acknowledged = paintOf(session);
  EXPECT_GT(pixelsInFirstRow(session, acknowledged, BoardColor::kAmber), 0);
  EXPECT_EQ(pixelsInFirstRow(session, acknowledged, BoardColor::kRed), 0);
  EXPECT_EQ(QColor(acknowledged.pixel(5, 300)), QColor(0, 255, 0)) << "the state bar";

  port.open();
  ASSERT_TRUE(processEventsUntil([&] { return session.acknowledgements()->empty(); }));
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->counts.up == 1; }));
  EXPECT_EQ(session.state(), BoardState::Up);
  processEventsFor(300);
  EXPECT_TRUE(bus.service.calls.empty()) << "coming up from acknowledged is no news";

  port.close();
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Down; }));
  ASSERT_TRUE(processEventsUntil([&] { return !bus.service.calls.empty(); }, 15s));
  EXPECT_EQ(bus.service.calls[0].summary, "G/Db down: " + QString::fromStdString(port.text()) + " refused");
}

// An acknowledgement made from a script shows in a running window within a
// second, however many items hang beside the acknowledged one.
TEST_F(AckSession, AnAcknowledgementFromAScriptShowsWithinASecond) {
  const vxtest::ClosedPort closed;
  std::vector<std::unique_ptr<vxtest::TcpListener>> silentHttp;
  vxtest::TcpListener full;
  full.stopAnswering();
  std::string text = "[Options]\nTimeout=200\nCheckInterval=1000\n[Hanging]\n";
  for (int i = 0; i < 5; ++i) {
    silentHttp.push_back(std::make_unique<vxtest::TcpListener>());
    text += "Server=Web" + std::to_string(i) + ";http://127.0.0.1:" +
            silentHttp.back()->portText() + "/alive\n";
  }
  for (int i = 0; i < 20; ++i)
    text += "Server=Port" + std::to_string(i) + ";127.0.0.1:" + full.portText() + "\n";
  text += "[G]\nServer1=Db;127.0.0.1:" + closed.text() + "\n";
  writeConf(text);
  BoardSession session({}, &window);
  session.start();
  const auto dbDown = [&] {
    for (const WatchItem& item : session.snapshot()->items)
      if (item.title == "Db") return isItemAlarming(item);
    return false;
  };
  ASSERT_TRUE(processEventsUntil(dbDown));
  const vxtest::ProgramRun acked = vxtest::runProgram(
      vxtest::buildProgram("vexilor-check"), {"--ack", "G/Db", "--note", "disk swap"});
  ASSERT_EQ(acked.exitCode, 0) << acked.out << acked.err;
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->counts.acknowledged == 1; }, 5s));
  const qint64 shownAfter = clock.elapsed();
  std::printf("acknowledgement from a script shown after %lld ms\n",
              static_cast<long long>(shownAfter));
  EXPECT_LE(shownAfter, 1000);
  EXPECT_FALSE(dbDown());
}

// An acknowledgement with a time ends at it, and the row is down again.
TEST_F(AckSession, AnAcknowledgementEndsAtItsTime) {
  const vxtest::ClosedPort closed;
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer1=Db;127.0.0.1:" +
            closed.text() + "\n");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Down; }));
  const std::int64_t now = nowMs();
  session.ackStore()->add(acknowledgeItem(session.snapshot()->items[0], now, now + 2000, {}));
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Up; }));
  ASSERT_TRUE(processEventsUntil([&] { return session.state() == BoardState::Down; }, 5s));
  EXPECT_GE(nowMs(), now + 2000);
  EXPECT_TRUE(processEventsUntil([&] { return session.acknowledgements()->empty(); }, 2s));
  EXPECT_EQ(session.snapshot()->counts.acknowledged, 0);
}

// Every program of the user shares the acknowledgements: a second window
// program running beside this one, one started later, and the checker
// writing from a store of its own.
TEST_F(AckSession, AcknowledgementsAreSharedBetweenPrograms) {
  const vxtest::ClosedPort closed, other;
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer1=Db;127.0.0.1:" +
            closed.text() + "\n[H]\nServer1=Mail;127.0.0.1:" + other.text() + "\n");
  auto first = std::make_unique<BoardSession>(std::string(), &window);
  BoardSession beside({}, &window);
  first->start();
  beside.start();
  ASSERT_TRUE(processEventsUntil([&] {
    return first->snapshot()->counts.down == 2 && beside.snapshot()->counts.down == 2;
  }));
  first->acknowledge(first->snapshot()->items[0], 0ms, "known");
  ASSERT_TRUE(processEventsUntil([&] { return beside.snapshot()->counts.acknowledged == 1; }, 5s));
  EXPECT_TRUE(isItemAcknowledged(beside.snapshot()->items[0]));
  EXPECT_EQ(beside.snapshot()->items[0].ack->note, "known");
  ASSERT_TRUE(first->ackStore()->flush(5s));
  first.reset();  // the program ends; a new one starts

  BoardSession later({}, &window);
  later.start();
  ASSERT_TRUE(processEventsUntil([&] { return later.snapshot()->passes > 0; }));
  EXPECT_EQ(later.snapshot()->counts.acknowledged, 1);
  EXPECT_EQ(later.snapshot()->counts.down, 1);

  // What vexilor-check --ack writes from another process.
  AckStore checker(historyFilePath());
  ASSERT_TRUE(checker.waitForRead(5s));
  const std::int64_t now = nowMs();
  checker.add(acknowledgeItem(later.snapshot()->items[1], now, now + 3600 * 1000, "from cron"));
  ASSERT_TRUE(checker.flush(5s));
  ASSERT_TRUE(processEventsUntil([&] { return later.state() == BoardState::Up; }, 5s));
  const WatchItem& mail = later.snapshot()->items[1];
  ASSERT_TRUE(isItemAcknowledged(mail));
  EXPECT_EQ(mail.ack->note, "from cron");
  EXPECT_EQ(later.acknowledgements()->size(), 2u);
}

// At rest the session does not look for a stall every second: its one look
// waits for the moment a stall would begin, and a shorter margin brings it near.
TEST_F(Session, TheStallLookWaitsForTheStallMargin) {
  const vxtest::ClosedPort closed;
  writeConf("[Options]\nTimeout=200\nCheckInterval=1000\n[G]\nServer1=Db;127.0.0.1:" +
            closed.text() + "\n");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->passes >= 1; }));
  processEventsFor(100);
  ASSERT_TRUE(session.stallTimer()->isActive());
  EXPECT_GT(session.stallTimer()->remainingTime(), 10000) << "1 s interval + 15 s margin";
  session.setStallMargin(300ms);
  EXPECT_LE(session.stallTimer()->remainingTime(), 1300);
  EXPECT_TRUE(session.stalledText().isEmpty());
}

// A silence of everything never hides checks that have stalled.
TEST_F(AckSession, ASilenceDoesNotHideStalledChecks) {
  const vxtest::ClosedPort closed;
  vxtest::HttpServer http;
  vxtest::HeldRoute held(http, "/held");
  http.start();
  // Nothing moves while the one item that hangs waits: the refused port is
  // probed once an hour.
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer1=Db;127.0.0.1:" +
            closed.text() + ";every=1h\nServer2=Held;" + http.url("/held") + "\n");
  BoardSession session({}, &window);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return session.checkThread() != nullptr; }));
  session.setStallMargin(300ms);
  ASSERT_TRUE(processEventsUntil([&] { return held.held() == 1; }));
  session.silence({}, 1h, "maintenance");
  ASSERT_TRUE(processEventsUntil([&] { return !session.stalledText().isEmpty(); }, 5s));
  processEventsFor(300);
  EXPECT_EQ(session.state(), BoardState::Stalled);
  EXPECT_TRUE(processEventsUntil([&] { return session.acknowledgements()->size() == 1u; }, 5s));

  held.release();
  ASSERT_TRUE(processEventsUntil([&] { return session.stalledText().isEmpty(); }, 5s));
  ASSERT_TRUE(processEventsUntil([&] { return session.snapshot()->counts.acknowledged == 1; }));
  EXPECT_EQ(session.state(), BoardState::Up) << "the silence covers the refused port";
}

}  // namespace
