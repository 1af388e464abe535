// The dashboard window on the offscreen platform: keys and strokes for the
// bottom bar, the state indication, the orderly close, the first run and an
// unreadable configuration.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QPointer>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QMessageBox>
#include <QPaintEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "dialogs/AckDialog.h"
#include "dialogs/AckListWindow.h"
#include "dialogs/HistoryWindow.h"
#include "dialogs/RowMenu.h"
#include "model/Acknowledgement.h"
#include "engine/CheckThread.h"
#include "config/ConfigLoader.h"
#include "store/HistoryStore.h"
#include "dashboard/DashboardWindow.h"
#include "desktop/ConfigFileWatcher.h"
#include "tests/engine/CheckThreadFixture.h"
#include "tests/support/HeldRoute.h"
#include "tests/support/NotificationBus.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using vxtest::processEventsFor;
using vxtest::processEventsUntil;

namespace {

const int kBoardTop = boardTopOf(BoardLayout::Dashboard);
// The colours the window shows for its session's state.
QColor barColor(DashboardWindow& w) { return QColor(QRgb(stateBarColor(w.session().state()))); }
QColor backgroundColor(DashboardWindow& w) {
  return QColor(QRgb(boardBackground(BoardLayout::Dashboard, w.session().state())));
}

class DashboardWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { m_conf = m_dir.write("Tallomir/Vexilor/Vexilor.ini", ""); }
  void writeConf(const std::string& text) { m_dir.write("Tallomir/Vexilor/Vexilor.ini", text); }

  vxtest::TempDir m_dir;
  vxtest::ScopedEnv m_env{"XDG_CONFIG_HOME", m_dir.path()};
  std::string m_conf;
};

// The colour on the screen at a point of the window, as the X server has it;
// invalid when the test does not run in real windows.
QColor screenPixel(const QWidget& w, QPoint at) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return {};
  const QPoint p = w.mapToGlobal(at);
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, p.x(), p.y(), 1, 1)
      .toImage()
      .pixelColor(0, 0);
}

// Real windows only: waits until the screen shows the colour at that point.
void expectOnScreen(const QWidget& w, QPoint at, const QColor& colour) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
  EXPECT_TRUE(
      processEventsUntil([&] { return screenPixel(w, at) == colour; }, std::chrono::seconds(3)))
      << "on screen " << screenPixel(w, at).name().toStdString() << ", expected "
      << colour.name().toStdString();
}

// White pixels inside a rectangle of a picture.
int whitePixels(const QImage& image, const QRect& r) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += image.pixelColor(x, y) == Qt::white;
  return n;
}

TEST_F(DashboardWindowTest, KeysAndTheBottomBar) {
  DashboardWindow w;
  w.show();
  EXPECT_FALSE(w.bottomBarVisible());
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(w.bottomBarVisible());
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.bottomBarVisible());
  QTest::keyClick(&w, Qt::Key_Escape);
  QTest::keyPress(&w, Qt::Key_Control);  // a modifier alone hides it too
  QTest::keyRelease(&w, Qt::Key_Control);
  EXPECT_FALSE(w.bottomBarVisible());
  QTest::keyClick(&w, Qt::Key_Escape);
  QTest::keyClick(&w, Qt::Key_A);
  EXPECT_FALSE(w.bottomBarVisible());
  // Showing it twice keeps it shown; hiding it twice keeps it hidden.
  w.setBottomBarVisible(true);
  w.setBottomBarVisible(true);
  EXPECT_TRUE(w.bottomBarVisible());
  w.setBottomBarVisible(false);
  w.setBottomBarVisible(false);
  EXPECT_FALSE(w.bottomBarVisible());
  // An upward mouse stroke toggles it; a short or sideways one does nothing.
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 700));
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(610, 400));
  EXPECT_TRUE(w.bottomBarVisible());
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 700));
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(900, 600));
  EXPECT_TRUE(w.bottomBarVisible());
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(600, 700));
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(600, 650));
  EXPECT_TRUE(w.bottomBarVisible());
  // The bar stays along the bottom edge, 75 pixels high, the close button at its right end.
  w.resize(1000, 600);
  EXPECT_EQ(w.bottomBar()->geometry(), QRect(0, 525, 1000, 75));
  EXPECT_EQ(w.closeButton()->geometry().right(), 999);
}

// The close button by keyboard: Enter or Space while the bottom bar shows ends
// the checks as a click would; with the bar hidden they only hide it.
TEST_F(DashboardWindowTest, EnterOrSpacePressTheShownCloseButton) {
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    DashboardWindow w;
    w.show();
    QTest::keyClick(&w, key);
    EXPECT_FALSE(w.session().isStopped());
    QTest::keyClick(&w, Qt::Key_Escape);
    ASSERT_TRUE(w.bottomBarVisible());
    QTest::keyClick(&w, key);
    EXPECT_TRUE(w.session().isStopped());
  }
}

TEST(NextMonitor, NearestThenNextWrapping) {
  const QList<QRect> three{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024),
                           QRect(-1024, 0, 1024, 768)};
  struct Case {
    QPoint corner;
    int next;
  } cases[] = {
      {{0, 0}, 1},       {{1920, 0}, 2}, {{-1024, 0}, 0},  // on each monitor
      {{5000, 10}, 2},                                     // right of all: nearest is index 1
      {{-3000, 500}, 0},                                   // left of all: index 2, wraps
      {{100, 2000}, 1},                                    // below the first
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextMonitorIndex(c.corner, three), c.next) << c.corner.x() << "," << c.corner.y();
  EXPECT_EQ(nextMonitorIndex({0, 0}, {QRect(0, 0, 800, 600)}), -1);
  EXPECT_EQ(nextMonitorIndex({0, 0}, {}), -1);
}

TEST_F(DashboardWindowTest, StateIndicationFollowsTheBoard) {
  vxtest::TcpListener open;
  const vxtest::ClosedPort closedPort;
  const int closed = closedPort.port();
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer=Up;127.0.0.1:" +
            open.portText() + "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread() != nullptr; }))
      << "the first paint starts the thread";
  ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread()->passes() >= 1; }));
  processEventsFor(50);
  EXPECT_EQ(backgroundColor(w), QColor(Qt::black));
  EXPECT_EQ(barColor(w), QColor(0, 255, 0));
  // The board begins at its board top, below the title.
  const QImage up = w.grab().toImage();
  EXPECT_GT(whitePixels(up, QRect(100, kBoardTop, 200, 30)), 0);
  EXPECT_EQ(whitePixels(up, QRect(26, 120, 1300, kBoardTop - 120)), 0);
  // A second item that is down turns the bar red and the background dark red.
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer=Up;127.0.0.1:" +
            open.portText() + "\nServer=Down;127.0.0.1:" + std::to_string(closed) + "\n");
  ASSERT_TRUE(processEventsUntil([&] { return barColor(w) == QColor(255, 0, 0); }));
  EXPECT_EQ(backgroundColor(w), QColor(0x40, 0, 0));
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 300), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(800, 20), QColor(0x40, 0, 0));
}

// One changed result paints the window once: its new state is found from the
// published snapshot before the paint, not by a second paint after it.
TEST_F(DashboardWindowTest, AChangedResultPaintsOnce) {
  vxtest::DocServer http;
  http.route("/alive", R"({"status":"OK"})");
  http.start();
  writeConf("[Options]\nCheckInterval=50\n[G]\nServer=Web;" + http.url("/alive") + "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.session().state() == BoardState::Up; }));
  processEventsFor(300);  // passes that change nothing paint nothing

  vxtest::PaintCounter counter;
  w.installEventFilter(&counter);
  http.set("/alive", R"({"status":"DOWN"})");
  ASSERT_TRUE(processEventsUntil([&] { return w.session().state() == BoardState::Down; }));
  processEventsFor(300);
  w.removeEventFilter(&counter);
  EXPECT_EQ(counter.paints, 1);
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 300), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(800, 20), QColor(0x40, 0, 0));
}

// A result that changes only its own row repaints that row alone; one that
// changes the board's state repaints the whole window.
TEST_F(DashboardWindowTest, AChangedRowRepaintsOnlyItself) {
  vxtest::DocServer http;
  http.route("/a", R"({"status":"OK","message":"first"})");
  http.route("/b", R"({"status":"OK","message":"first"})");
  http.start();
  writeConf("[Options]\nCheckInterval=50\n[G]\nServer=A;" + http.url("/a") +
            "\nServer=B;" + http.url("/b") + "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.session().state() == BoardState::Up; }));
  processEventsFor(300);
  struct PaintAreas : QObject {
    std::vector<QRegion> regions;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(e)->region());
      return false;
    }
  } areas;
  w.installEventFilter(&areas);

  http.set("/b", R"({"status":"OK","message":"second"})");
  ASSERT_TRUE(processEventsUntil([&] {
    return w.session().snapshot()->items.size() == 2 &&
           w.session().snapshot()->items[1].message == "second";
  }));
  processEventsFor(300);
  ASSERT_EQ(areas.regions.size(), 1u);
  const auto& rows = w.session().painted(BoardLayout::Dashboard).rows;
  ASSERT_EQ(rows.size(), 2u);
  const auto rect = [](const BoardRect& r) {
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
  };
  const QRect painted = areas.regions[0].boundingRect();
  EXPECT_TRUE(painted.contains(rect(rows[1].rect)));
  EXPECT_FALSE(painted.intersects(rect(rows[0].rect).adjusted(0, 0, 0, -8)))
      << "row A did not change";
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 300), QColor(0, 255, 0));

  areas.regions.clear();
  http.set("/a", R"({"status":"DOWN"})");
  ASSERT_TRUE(processEventsUntil([&] { return w.session().state() == BoardState::Down; }));
  processEventsFor(300);
  w.removeEventFilter(&areas);
  ASSERT_EQ(areas.regions.size(), 1u);
  EXPECT_EQ(areas.regions[0].boundingRect(), w.rect()) << "the background and bar change too";
}

// A check thread held inside a probe: within a second of the stall margin
// the bar turns grey and the warning covers the top of the board; once the
// probe ends, both go.
TEST_F(DashboardWindowTest, StalledChecksAreShownUntilProbingMoves) {
  vxtest::HttpServer http;
  vxtest::HeldRoute held(http, "/held");
  http.start();
  // One item that hangs is all there is: nothing moves while it waits (an
  // item beside it that answers would keep the checks moving).
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer=Held;" + http.url("/held") +
            "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread() != nullptr; }));
  w.session().setStallMargin(std::chrono::milliseconds(300));
  ASSERT_TRUE(processEventsUntil([&] { return held.held() == 1; }));
  EXPECT_EQ(w.session().stalledText(), QString());
  ASSERT_TRUE(
      processEventsUntil([&] { return !w.session().stalledText().isEmpty(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Checks stalled since \\d\\d:\\d\\d:\\d\\d$"))
                  .match(w.session().stalledText())
                  .hasMatch())
      << w.session().stalledText().toStdString();
  processEventsFor(50);
  EXPECT_EQ(barColor(w), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(backgroundColor(w), QColor(Qt::black));
  const QImage stalled = w.grab().toImage();
  EXPECT_EQ(stalled.pixelColor(5, 300), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(stalled.pixelColor(DashboardWindow::kStateBarWidth + 2, kBoardTop + 2),
            QColor(0x40, 0x40, 0x40));
  EXPECT_GT(whitePixels(stalled, QRect(30, kBoardTop, 400, 24)), 0);
  expectOnScreen(w, QPoint(5, 300), QColor(0x80, 0x80, 0x80));
  expectOnScreen(w, QPoint(DashboardWindow::kStateBarWidth + 2, kBoardTop + 2),
                 QColor(0x40, 0x40, 0x40));

  held.release();
  ASSERT_TRUE(
      processEventsUntil([&] { return w.session().stalledText().isEmpty(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(processEventsUntil([&] { return barColor(w) == QColor(0, 255, 0); }));
  const QImage moving = w.grab().toImage();
  EXPECT_NE(moving.pixelColor(DashboardWindow::kStateBarWidth + 2, kBoardTop + 2),
            QColor(0x40, 0x40, 0x40));
  expectOnScreen(w, QPoint(5, 300), QColor(0, 255, 0));
}

// Notify=1: the running window announces over the session bus what goes
// down, but not what was down at start.
TEST_F(DashboardWindowTest, AnnouncesWhatGoesDownOverTheSessionBus) {
  vxtest::NotificationBus bus;
  ASSERT_TRUE(bus.error().isEmpty()) << bus.error().toStdString();
  vxtest::ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", bus.bus.address.toStdString()};
  vxtest::TcpListener mail, disk;
  disk.close();
  writeConf("[Options]\nNotify=1\nTimeout=200\nCheckInterval=100\n[G]\nServer=Mail;127.0.0.1:" +
            mail.portText() + "\nServer=Disk;127.0.0.1:" + disk.portText() + "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(
      processEventsUntil([&] { return w.session().checkThread() && w.session().checkThread()->passes() >= 3; }));
  EXPECT_TRUE(bus.service.calls.empty()) << bus.service.calls[0].summary.toStdString();

  mail.close();
  ASSERT_TRUE(processEventsUntil([&] { return !bus.service.calls.empty(); }));
  EXPECT_EQ(bus.service.calls[0].summary, "G/Mail down: " + QString::fromStdString(mail.portText()) + " refused");
  EXPECT_EQ(bus.service.calls[0].app, "Vexilor");
  EXPECT_EQ(bus.service.calls[0].hints["urgency"].toInt(), 2);
}

TEST_F(DashboardWindowTest, CloseStopsTheThreadAndFreesTheList) {
  // A pause between passes far longer than the test's time-out: a close that
  // waited for its end would never return.
  const vxtest::ClosedPort closed;
  writeConf("[Options]\nCheckInterval=3600000\n[G]\nServer=A;127.0.0.1:" + closed.text() + "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(
      processEventsUntil([&] { return w.session().checkThread() && w.session().checkThread()->passes() >= 1; }));
  EXPECT_EQ(w.session().snapshot()->items.size(), 1u);
  w.close();  // falls into the long pause between passes
  EXPECT_EQ(w.session().checkThread(), nullptr);
  EXPECT_EQ(w.session().snapshot()->items.size(), 0u);
  EXPECT_FALSE(w.session().configWatcher()->isActive());
  w.session().stop();  // once is enough; again does nothing
  EXPECT_EQ(w.session().checkThread(), nullptr);
}

// A click on a row opens the history window on that row's item, with what
// the session recorded of it; HistoryDays=0 says the history is off.
TEST_F(DashboardWindowTest, AClickOnARowOpensItsHistory) {
  const vxtest::ClosedPort closed, other;
  writeConf("[Options]\nCheckInterval=100\n[Servers]\nServer1=Web;127.0.0.1:" + other.text() +
            "\nServer2=Mail;127.0.0.1:" + closed.text() + "\n");
  DashboardWindow w;
  w.show();
  ASSERT_TRUE(processEventsUntil([&] {
    const auto& painted = w.session().painted(BoardLayout::Dashboard);
    return painted.snapshot && painted.snapshot->counts.down == 2 && painted.rows.size() == 2;
  }));
  ASSERT_TRUE(w.session().history());
  ASSERT_TRUE(w.session().history()->flush(std::chrono::seconds(10)));
  const auto& painted = w.session().painted(BoardLayout::Dashboard);
  const BoardRow row = painted.rows[1];
  const WatchItem item = painted.snapshot->items[row.item];
  ASSERT_EQ(item.title, "Mail");
  QTest::mouseClick(
      &w, Qt::LeftButton, {},
      QPoint((row.rect.left + row.rect.right) / 2, (row.rect.top + row.rect.bottom) / 2));

  HistoryWindow* history = w.dialogs()->historyWindow();
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->isVisible());
  EXPECT_EQ(history->shownKey(), historyKeyOf(item));
  EXPECT_EQ(history->titleLabel()->text(), QStringLiteral("Servers / Mail"));
  ASSERT_TRUE(processEventsUntil([&] { return !history->isLoading(); }));
  ASSERT_TRUE(history->figures()->isVisible()) << history->messageLabel()->text().toStdString();
  ASSERT_GE(history->changesTable()->rowCount(), 1);
  EXPECT_EQ(history->changesTable()->item(0, 1)->text(), QStringLiteral("down"));
  EXPECT_TRUE(history->changesTable()->item(0, 2)->text().contains(QStringLiteral("refused")));

  // A board with HistoryDays=0 says that its history is off.
  writeConf("[Options]\nHistoryDays=0\n[Servers]\nServer1=Mail;127.0.0.1:" + closed.text() + "\n");
  DashboardWindow off;
  off.show();
  ASSERT_TRUE(processEventsUntil([&] {
    return !off.session().painted(BoardLayout::Dashboard).rows.empty() &&
           off.session().checkThread() != nullptr;
  }));
  off.dialogs()->showHistory(item);
  EXPECT_EQ(off.dialogs()->historyWindow()->messageLabel()->text(),
            QStringLiteral("History is off (HistoryDays=0)."));
  EXPECT_FALSE(off.dialogs()->historyWindow()->figures()->isVisible());
}

// A window stopped before its first paint starts no thread when it paints later.
TEST_F(DashboardWindowTest, PaintAfterShutdownStartsNothing) {
  const vxtest::ClosedPort closed;
  writeConf("[G]\nServer=A;127.0.0.1:" + closed.text() + "\n");
  DashboardWindow w;
  w.session().stop();
  w.show();
  w.grab();
  processEventsFor(50);
  EXPECT_EQ(w.session().checkThread(), nullptr);
}

TEST_F(DashboardWindowTest, FirstRunWatchesTheNewFolder) {
  std::filesystem::remove_all(m_dir.path() + "/Tallomir");
  DashboardWindow w;
  ASSERT_TRUE(processEventsUntil([&] { return w.session().firstLoadFinished(); }));
  ASSERT_TRUE(std::filesystem::exists(m_conf)) << "the first run copies the sample";
  EXPECT_EQ(w.session().configWatcher()->folder(), productFolder());
  EXPECT_TRUE(w.session().configWatcher()->isActive());
  // An edit before the first paint is not lost: the thread reloads once started.
  writeConf("[G]\nServer=Edited;127.0.0.1:1\n");
  processEventsFor(400);  // the watcher's report arrives before any paint
  // Still the sample's board, which watches nothing until edited.
  EXPECT_TRUE(w.session().snapshot()->items.empty());
  w.show();
  ASSERT_TRUE(processEventsUntil([&] {
    const auto items = w.session().snapshot()->items;
    return items.size() == 1 && items[0].title == "Edited";
  })) << (w.session().checkThread() ? "thread" : "no thread")
      << " items " << w.session().snapshot()->items.size() << " passes "
      << (w.session().checkThread() ? w.session().checkThread()->passes() : -1);
}

TEST_F(DashboardWindowTest, UnreadableConfigurationIsReportedAndTheProgramGoesOn) {
  std::filesystem::remove(m_conf);
  std::filesystem::create_directory(m_conf);  // a folder where the file should be
  DashboardWindow w;
  // The first load runs off the main thread; its error comes in a box that
  // does not hold the window.
  QMessageBox* box = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(top); b && b->isVisible()) box = b;
    return box != nullptr;
  }));
  EXPECT_TRUE(box->text().contains(QString::fromStdString(m_conf))) << box->text().toStdString();
  box->accept();
  // The board says why, as one down row naming the file.
  ASSERT_EQ(w.session().snapshot()->items.size(), 1u);
  EXPECT_EQ(w.session().snapshot()->items[0].title, m_conf);
  EXPECT_EQ(w.session().snapshot()->items[0].status, "F");
  w.show();
  EXPECT_TRUE(processEventsUntil([&] { return w.session().checkThread() != nullptr; }))
      << "the window goes on and starts its thread";
}

// --config: the named file is shown, its folder (not the product folder) is
// watched, and an edit there reloads it.
TEST_F(DashboardWindowTest, NamedConfigurationAndItsFolder) {
  const std::string kiosk = m_dir.write("kiosk/wall.ini", "[G]\nServer=Wall;127.0.0.1:1\n");
  DashboardWindow w(nullptr, kiosk);
  ASSERT_TRUE(processEventsUntil([&] { return w.session().firstLoadFinished(); }));
  EXPECT_EQ(w.session().configWatcher()->folder(), m_dir.path() + "/kiosk/");
  ASSERT_EQ(w.session().snapshot()->items.size(), 1u);
  EXPECT_EQ(w.session().snapshot()->items[0].title, "Wall");
  w.show();
  ASSERT_TRUE(processEventsUntil([&] { return w.session().checkThread() != nullptr; }));
  m_dir.write("kiosk/wall.ini", "[G]\nServer=Edited;127.0.0.1:1\n");
  EXPECT_TRUE(processEventsUntil([&] {
    const auto items = w.session().snapshot()->items;
    return items.size() == 1 && items[0].title == "Edited";
  }));
}

// ---- acknowledging and silencing ----

using namespace std::chrono_literals;

// A right click as the window gets it.
void rightClick(QWidget& w, QPoint at) {
  QContextMenuEvent e(QContextMenuEvent::Mouse, at, w.mapToGlobal(at));
  QApplication::sendEvent(&w, &e);
}
QPoint middleOf(const BoardRow& row) {
  return {(row.rect.left + row.rect.right) / 2, (row.rect.top + row.rect.bottom) / 2};
}
// The menu's entries (separators left out) with whether each is enabled.
std::vector<std::pair<QString, bool>> entriesOf(const QMenu* menu) {
  std::vector<std::pair<QString, bool>> entries;
  if (menu)
    for (const QAction* a : menu->actions())
      if (!a->isSeparator()) entries.emplace_back(a->text(), a->isEnabled());
  return entries;
}
QAction* entry(const QMenu* menu, const QString& caption) {
  for (QAction* a : menu->actions())
    if (a->text() == caption) return a;
  ADD_FAILURE() << "no entry " << caption.toStdString();
  return nullptr;
}
void pressOk(QDialog* dialog) {
  dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

class DashboardAckTest : public DashboardWindowTest {
 protected:
  // One row down (G/Down) and one up (G/Up), checked and painted.
  void showBoard(DashboardWindow& w) {
    writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer1=Down;127.0.0.1:" +
              closed.text() + "\nServer2=Up;127.0.0.1:" + open.portText() + "\n");
    w.show();
    ASSERT_TRUE(processEventsUntil([&] {
      const auto& painted = w.session().painted(BoardLayout::Dashboard);
      return painted.snapshot && painted.snapshot->counts.down == 1 &&
             painted.snapshot->counts.up == 1 && painted.rows.size() == 2;
    }));
  }
  BoardRow row(DashboardWindow& w, std::size_t i) {
    return w.session().painted(BoardLayout::Dashboard).rows.at(i);
  }
  int acknowledged(DashboardWindow& w) {
    return w.session().painted(BoardLayout::Dashboard).snapshot->counts.acknowledged;
  }

  vxtest::TempDir state;
  vxtest::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
  vxtest::TcpListener open;
  const vxtest::ClosedPort closed;
};

// A right click on a row offers what fits the row; the acknowledge box
// acknowledges the row as chosen, and its menu then ends it. A silenced row
// cannot be ended from its row.
TEST_F(DashboardAckTest, RowMenuAcknowledgesAndEnds) {
  DashboardWindow w;
  showBoard(w);
  using Entries = std::vector<std::pair<QString, bool>>;
  rightClick(w, middleOf(row(w, 1)));
  EXPECT_EQ(entriesOf(w.dialogs()->rowMenu()->menu()), (Entries{{"Acknowledge...", false},
                                                                {"End acknowledgement", false},
                                                                {"Silence group \"G\"...", true},
                                                                {"Silence everything...", true},
                                                                {"History...", true}}));
  entry(w.dialogs()->rowMenu()->menu(), "History...")->trigger();
  ASSERT_NE(w.dialogs()->historyWindow(), nullptr);
  EXPECT_EQ(w.dialogs()->historyWindow()->titleLabel()->text(), QStringLiteral("G / Up"));

  rightClick(w, middleOf(row(w, 0)));
  EXPECT_EQ(entriesOf(w.dialogs()->rowMenu()->menu())[0],
            std::make_pair(QString("Acknowledge..."), true));
  entry(w.dialogs()->rowMenu()->menu(), "Acknowledge...")->trigger();
  AckDialog* box = w.dialogs()->rowMenu()->dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_EQ(box->subjectLabel()->text(), "G/Down");
  EXPECT_EQ(box->reasonLabel()->text(), QString::fromStdString(closed.text() + " refused"));
  ASSERT_EQ(box->expiryBox()->count(), 4);
  EXPECT_EQ(box->expiryBox()->currentText(), "Until it is up again");
  box->noteEdit()->setText("in repair");
  box->expiryBox()->setCurrentText("4 hours");
  pressOk(box);
  ASSERT_TRUE(processEventsUntil([&] { return acknowledged(w) == 1; }));
  EXPECT_EQ(w.session().state(), BoardState::Up);
  auto acks = w.session().acknowledgements();
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ(acknowledgementName(acks->at(0)), "G/Down");
  EXPECT_EQ(acks->at(0).note, "in repair");
  EXPECT_EQ(acks->at(0).untilMs - acks->at(0).atMs, 4 * 3600 * 1000);

  rightClick(w, middleOf(row(w, 0)));
  EXPECT_FALSE(entriesOf(w.dialogs()->rowMenu()->menu())[0].second);
  entry(w.dialogs()->rowMenu()->menu(), "End acknowledgement")->trigger();
  EXPECT_TRUE(w.session().acknowledgements()->empty());
  // Painted without the mark: a board painted before the end still carries
  // the row's acknowledgement and would pass for the silence below.
  ASSERT_TRUE(processEventsUntil([&] {
    return w.session().state() == BoardState::Down && acknowledged(w) == 0;
  }));

  rightClick(w, middleOf(row(w, 0)));
  entry(w.dialogs()->rowMenu()->menu(), "Silence group \"G\"...")->trigger();
  box = w.dialogs()->rowMenu()->dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isSilence());
  EXPECT_EQ(box->subjectLabel()->text(), "Group \"G\"");
  QStringList choices;
  for (int i = 0; i < box->expiryBox()->count(); ++i) choices << box->expiryBox()->itemText(i);
  EXPECT_EQ(choices, QStringList({"1 hour", "4 hours", "1 day"}));
  pressOk(box);
  const auto silenced = [](const BoardSnapshotPtr& s) {
    return s && s->items.at(0).ack && s->items.at(0).ack->scope == AckScope::Group;
  };
  ASSERT_TRUE(processEventsUntil(
      [&] { return silenced(w.session().painted(BoardLayout::Dashboard).snapshot); }));
  acks = w.session().acknowledgements();
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ(acks->at(0).scope, AckScope::Group);
  EXPECT_EQ(acks->at(0).untilMs - acks->at(0).atMs, 3600 * 1000);
  // Once shown, the silence stays on every later snapshot.
  processEventsFor(300);
  EXPECT_TRUE(silenced(w.session().snapshot()));
  rightClick(w, middleOf(row(w, 0)));
  EXPECT_EQ(entriesOf(w.dialogs()->rowMenu()->menu())[0],
            std::make_pair(QString("Acknowledge..."), false));
  EXPECT_EQ(entriesOf(w.dialogs()->rowMenu()->menu())[1],
            std::make_pair(QString("End acknowledgement"), false));
  w.dialogs()->rowMenu()->menu()->close();
}

// Off the rows: the silences and the list of what is in force. Escape on a
// box does nothing; the list follows the session and "End" ends an entry.
TEST_F(DashboardAckTest, OffTheRowsSilencesAndTheList) {
  DashboardWindow w;
  showBoard(w);
  const QPoint below(600, row(w, 1).rect.bottom + 200);
  using Entries = std::vector<std::pair<QString, bool>>;
  rightClick(w, below);
  QMenu* menu = w.dialogs()->rowMenu()->menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(entriesOf(menu), (Entries{{"Silence group", true},
                                      {"Silence everything...", true},
                                      {"Acknowledged and silenced...", true}}));
  EXPECT_EQ(entriesOf(entry(menu, "Silence group")->menu()), (Entries{{"\"G\"...", true}}));
  menu->close();
  // The g key off the rows offers the same groups.
  QTest::keyClick(&w, Qt::Key_G);
  menu = w.dialogs()->rowMenu()->menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(entriesOf(menu), (Entries{{"\"G\"...", true}}));
  entry(menu, "\"G\"...")->trigger();
  QPointer<AckDialog> box = w.dialogs()->rowMenu()->dialog();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->subjectLabel()->text(), "Group \"G\"");
  box->close();
  ASSERT_TRUE(processEventsUntil([&] { return !box; }));
  rightClick(w, below);
  menu = w.dialogs()->rowMenu()->menu();
  entry(menu, "Silence everything...")->trigger();
  box = w.dialogs()->rowMenu()->dialog();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->subjectLabel()->text(), "Everything");
  QTest::keyClick(box, Qt::Key_Escape);
  ASSERT_TRUE(processEventsUntil([&] { return !box; }));
  processEventsFor(100);
  EXPECT_TRUE(w.session().acknowledgements()->empty());

  const WatchItem down = w.session().snapshot()->items[0];
  w.session().acknowledge(down, 0ms, "in repair");
  w.session().silence({}, 1h, {});
  // Both show once they are in the file.
  ASSERT_TRUE(processEventsUntil([&] { return w.session().acknowledgements()->size() == 2; }, 5s));
  rightClick(w, below);
  entry(w.dialogs()->rowMenu()->menu(), "Acknowledged and silenced...")->trigger();
  AckListWindow* list = w.dialogs()->ackListWindow();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->isVisible());
  QTableWidget* table = list->table();
  ASSERT_EQ(table->rowCount(), 2);
  const auto text = [&](int r, int c) { return table->item(r, c)->text(); };
  EXPECT_EQ(text(0, 0), "*") << "silences first";
  EXPECT_NE(text(0, 4), "until up");
  EXPECT_EQ(QStringList({text(1, 0), text(1, 1), text(1, 2), text(1, 4), text(1, 5)}),
            QStringList({"G/Down", QString::fromStdString(closed.text() + " refused"),
                         QString::fromStdString(currentUserName()), "until up", "in repair"}));
  EXPECT_FALSE(list->endButton()->isEnabled()) << "nothing chosen";

  table->selectRow(0);
  list->endButton()->click();
  EXPECT_EQ(w.session().acknowledgements()->size(), 1u);
  EXPECT_EQ(table->rowCount(), 1);
  EXPECT_EQ(text(0, 0), "G/Down");

  // What another program adds shows without asking.
  const std::int64_t now = toHistoryTime(std::chrono::system_clock::now());
  w.session().ackStore()->add(silence("G", now, now + 60000, "deploy"));
  ASSERT_TRUE(processEventsUntil([&] { return table->rowCount() == 2; }, 5s));
  EXPECT_EQ(text(0, 0), "G");
  QTest::keyClick(list, Qt::Key_Escape);
  EXPECT_FALSE(list->isVisible());
}

// `a` on the row walked to opens its acknowledge box when it is down; the
// window's close closes the box and is not held by it.
TEST_F(DashboardAckTest, KeyAOnTheWalkedToRowAndTheClose) {
  DashboardWindow w;
  showBoard(w);
  QTest::keyClick(&w, Qt::Key_Down);
  QTest::keyClick(&w, Qt::Key_Down);
  QTest::keyClick(&w, Qt::Key_A);
  EXPECT_EQ(w.dialogs()->rowMenu()->dialog(), nullptr) << "the row is up";
  QTest::keyClick(&w, Qt::Key_Up);
  QTest::keyClick(&w, Qt::Key_A);
  QPointer<AckDialog> box = w.dialogs()->rowMenu()->dialog();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->subjectLabel()->text(), "G/Down");
  rightClick(w, middleOf(row(w, 1)));
  QPointer<QMenu> menu = w.dialogs()->rowMenu()->menu();
  ASSERT_TRUE(menu);

  QElapsedTimer clock;
  clock.start();
  w.close();
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_TRUE(!box || !box->isVisible());
  EXPECT_TRUE(!menu || !menu->isVisible());
  processEventsFor(50);
  EXPECT_FALSE(box);
  EXPECT_TRUE(w.session().acknowledgements()->empty());
}


// Walking the rows: Home and End, a white frame around the row walked to
// (and nowhere else), Escape leaves the rows before it shows the bottom bar;
// the keys of the menu entries act on the row walked to.
TEST_F(DashboardAckTest, KeysWalkTheRowsWithAVisibleFocusAndActLikeTheMenu) {
  DashboardWindow w;
  showBoard(w);
  // Whether the outline just outside a row is white: along its top edge
  // (where a glyph of the row above may touch a pixel or two) and its left.
  const auto framed = [&](std::size_t i) {
    const QImage shot = w.grab().toImage();
    const BoardRect r = row(w, i).rect;
    int n = 0;
    for (int x = r.left; x < r.right; ++x) n += shot.pixelColor(x, r.top - 1) == Qt::white;
    for (int y = r.top; y < r.bottom; ++y) n += shot.pixelColor(r.left - 2, y) == Qt::white;
    const BoardRect r2 = row(w, i).rect;
    return n > (r2.right - r2.left) / 2;
  };
  EXPECT_FALSE(framed(0));
  EXPECT_FALSE(framed(1));
  QTest::keyClick(&w, Qt::Key_End);
  EXPECT_EQ(w.rowTips()->currentRow(), 1u);
  EXPECT_TRUE(framed(1));
  EXPECT_FALSE(framed(0));
  QTest::keyClick(&w, Qt::Key_Home);
  EXPECT_EQ(w.rowTips()->currentRow(), 0u);
  EXPECT_TRUE(framed(0));
  EXPECT_FALSE(framed(1));
  QTest::keyClick(&w, Qt::Key_Home);  // stays on the first row
  EXPECT_EQ(w.rowTips()->currentRow(), 0u);

  // g silences the row's group, s everything, l lists them.
  QTest::keyClick(&w, Qt::Key_G);
  ASSERT_TRUE(w.dialogs()->rowMenu()->dialog());
  EXPECT_EQ(w.dialogs()->rowMenu()->dialog()->subjectLabel()->text(), "Group \"G\"");
  QTest::keyClick(&w, Qt::Key_S);
  ASSERT_TRUE(w.dialogs()->rowMenu()->dialog());
  EXPECT_EQ(w.dialogs()->rowMenu()->dialog()->subjectLabel()->text(), "Everything");
  w.dialogs()->rowMenu()->dialog()->close();
  QTest::keyClick(&w, Qt::Key_L);
  ASSERT_TRUE(w.dialogs()->ackListWindow());
  EXPECT_TRUE(w.dialogs()->ackListWindow()->isVisible());
  w.dialogs()->ackListWindow()->close();

  // a acknowledges the down row, u ends it.
  QTest::keyClick(&w, Qt::Key_A);
  ASSERT_TRUE(w.dialogs()->rowMenu()->dialog());
  pressOk(w.dialogs()->rowMenu()->dialog());
  ASSERT_TRUE(processEventsUntil([&] { return acknowledged(w) == 1; }));
  QTest::keyClick(&w, Qt::Key_U);
  ASSERT_TRUE(processEventsUntil([&] { return acknowledged(w) == 0; }));

  // Escape leaves the rows (the frame goes), then shows the bottom bar.
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.rowTips()->currentRow());
  EXPECT_FALSE(w.bottomBarVisible());
  EXPECT_FALSE(framed(0));
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(w.bottomBarVisible());
}

// Every entry of the rows' menu shows the key that does the same on the row.
TEST_F(DashboardAckTest, MenuEntriesShowTheirKeys) {
  DashboardWindow w;
  showBoard(w);
  rightClick(w, middleOf(row(w, 0)));
  std::vector<QString> keys;
  for (const QAction* a : w.dialogs()->rowMenu()->menu()->actions())
    if (!a->isSeparator()) keys.push_back(a->shortcut().toString());
  EXPECT_EQ(keys, (std::vector<QString>{"A", "U", "G", "S", "Return"}));
  w.dialogs()->rowMenu()->menu()->close();
  rightClick(w, QPoint(w.width() - 5, w.height() - 5));
  keys.clear();
  for (const QAction* a : w.dialogs()->rowMenu()->menu()->actions())
    if (!a->isSeparator() && !a->menu()) keys.push_back(a->shortcut().toString());
  EXPECT_EQ(keys, (std::vector<QString>{"S", "L"}));
}

}  // namespace
