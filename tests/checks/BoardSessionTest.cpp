// The board session with its real loader, check thread and watcher: real
// files in a temporary configuration home, HTTP servers on 127.0.0.1, the
// GUI thread's event loop on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSignalSpy>
#include <QWidget>
#include <filesystem>
#include <string>

#include "checks/BoardSession.h"
#include "core/CheckThread.h"
#include "desktop/ConfigFileWatcher.h"
#include "tests/core/CheckThreadFixture.h"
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

// The diagnostic box holds the check thread until it is closed; the stop
// ends the wait and closes the box.
TEST_F(Session, DiagnosticBoxHoldsTheThreadUntilTheStop) {
  const vxtest::ClosedPort closed;
  writeConf("[Options]\nCheckInterval=600000\n[G]\nServer1=Web;http://127.0.0.1:" +
            closed.text() + "/alive\n");
  BoardSession session({}, &window);
  session.setDiagnosticMode(true);
  session.start();
  ASSERT_TRUE(processEventsUntil([&] { return !openBoxes(window).empty(); }));
  processEventsFor(100);
  EXPECT_EQ(session.passes(), 0) << "the thread waits for the box";
  QElapsedTimer clock;
  clock.start();
  session.stop();
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_TRUE(openBoxes(window).empty());
}

}  // namespace
