// The side bar's window on the offscreen platform, with a real check thread,
// real files in a temporary configuration home and listeners on 127.0.0.1.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QCursor>
#include <QElapsedTimer>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/CheckThread.h"
#include "config/ConfigLoader.h"
#include "platform/PlatformPaths.h"
#include "platform/ProcessTimes.h"
#include "desktop/XdgAutostart.h"
#include "dialogs/AboutDialog.h"
#include "dialogs/AckDialog.h"
#include "dialogs/AckListWindow.h"
#include "dialogs/HistoryWindow.h"
#include "dialogs/RowMenu.h"
#include "desktop/DesktopNotifier.h"
#include "desktop/ConfigFileWatcher.h"
#include "desktop/X11Desktop.h"
#include "sidebar/CpuUsageMeter.h"
#include "sidebar/DesktopToolbar.h"
#include "sidebar/DockPanel.h"
#include "sidebar/SideBarIcons.h"
#include "sidebar/SideBarWindow.h"
#include "tests/support/HeldRoute.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using vxtest::openBoxes;

using vxtest::UrlCatcher;

using vxtest::PaintCounter;

const int kBoardTop = boardTopOf(BoardLayout::SideBar);
// The colours the window shows for its session's state.
QColor barColor(SideBarWindow& w) { return QColor(QRgb(stateBarColor(w.session().state()))); }
QColor backgroundColor(SideBarWindow& w) {
  return QColor(QRgb(boardBackground(BoardLayout::SideBar, w.session().state())));
}

// The horizontal centre of a button: its left edge plus half its width.
int centre(const QWidget* w) { return w->x() + w->width() / 2; }

// The pointer's events as the window system delivers them, at a global place.
void sendMouse(QWidget* w, QEvent::Type type, QPoint global, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  QCursor::setPos(global);
  QMouseEvent e(type, QPointF(w->mapFromGlobal(global)), QPointF(global), button, buttons,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
void hover(QWidget* w, QPoint global) {
  sendMouse(w, QEvent::MouseMove, global, Qt::NoButton, Qt::NoButton);
}
// One tick of the window's 500 ms timer, now.
void tick(SideBarWindow& w) { QMetaObject::invokeMethod(w.ticker(), "timeout"); }

class SideBar : public ::testing::Test {
 protected:
  void SetUp() override { m_conf = m_dir.write("Tallomir/Vexilor/Vexilor.ini", ""); }
  void writeConf(const std::string& text) { m_dir.write("Tallomir/Vexilor/Vexilor.ini", text); }
  // Waits until the first load has handed its result to the window.
  static void waitForLoad(SideBarWindow& w) {
    ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.session().firstLoadFinished(); }));
  }
  // Shows the window as the program does and waits until its first paint
  // has started the thread and the controls sit in their holder.
  static void showAndStart(SideBarWindow& w) {
    w.showWhenPlaced();
    ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.session().checkThread() != nullptr; }));
    QCoreApplication::processEvents();
  }

  vxtest::TempDir m_dir;
  vxtest::ScopedEnv m_env{"XDG_CONFIG_HOME", m_dir.path()};
  std::string m_conf;
};

// A check thread held inside a probe: the ticker finds the stall, the bar
// turns grey and the warning covers the top of the board until probing moves.
TEST_F(SideBar, StalledChecksAreShownUntilProbingMoves) {
  vxtest::HttpServer http;
  vxtest::HeldRoute held(http, "/held");
  http.start();
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer=Held;" + http.url("/held") +
            "\n");
  SideBarWindow w;
  showAndStart(w);
  w.session().setStallMargin(std::chrono::milliseconds(300));
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return held.held() == 1; }));
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return !w.session().stalledText().isEmpty(); },
                                         std::chrono::seconds(5)));
  EXPECT_TRUE(w.session().stalledText().startsWith(QStringLiteral("Checks stalled since ")));
  vxtest::processEventsFor(50);
  EXPECT_EQ(barColor(w), QColor(0x80, 0x80, 0x80));
  const QImage stalled = w.grab().toImage();
  EXPECT_EQ(stalled.pixelColor(8, kBoardTop + 2), QColor(0x40, 0x40, 0x40));

  held.release();
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.session().stalledText().isEmpty(); },
                                         std::chrono::seconds(5)));
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return barColor(w) == QColor(0, 255, 0); }));
  EXPECT_NE(w.grab().toImage().pixelColor(8, kBoardTop + 2),
            QColor(0x40, 0x40, 0x40));
}

// An include that never answers holds neither the window nor its close: the
// window shows at once, docked as the file's options say, and paints an
// empty board while the include hangs; a close ends it all at once.
// Hovering a row whose reason the narrow bar cuts off shows the whole story
// in a tooltip; the arrow keys walk the rows and show the same; Enter on a
// row and a click on it say which item was chosen.
TEST_F(SideBar, RowsTellTheWholeReasonByPointerAndKeys) {
  vxtest::HttpServer http;
  http.serve("/pool", R"({"status":"DOWN","message":"Database connection pool exhausted"})");
  http.serve("/fine", R"({"status":"OK"})");
  http.start();
  writeConf("[Options]\nCheckInterval=100\n[Shop]\nServer1=Payments API;" + http.url("/pool") +
            "\nServer2=Web;" + http.url("/fine") + "\n");
  SideBarWindow w;
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] {
    const auto& painted = w.session().painted(BoardLayout::SideBar);
    return painted.snapshot && painted.snapshot->counts.down == 1 && painted.rows.size() == 2;
  }));
  const auto rows = w.session().painted(BoardLayout::SideBar).rows;
  const QPoint onPool((rows[0].rect.left + rows[0].rect.right) / 2, rows[0].rect.top + 2);

  QHelpEvent help(QEvent::ToolTip, onPool, w.mapToGlobal(onPool));
  QApplication::sendEvent(&w, &help);
  ASSERT_TRUE(QToolTip::isVisible());
  const QString tip = QToolTip::text();
  EXPECT_TRUE(tip.contains("Database connection pool exhausted")) << tip.toStdString();
  EXPECT_TRUE(tip.contains("Down since ")) << tip.toStdString();
  EXPECT_TRUE(tip.contains("Last response ")) << tip.toStdString();
  EXPECT_TRUE(tip.startsWith("Shop / Payments API")) << tip.toStdString();
  QToolTip::hideText();

  QSignalSpy chosen(w.rowTips(), &BoardRowTips::rowActivated);
  const auto key = [&](int code) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
  };
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(w.rowTips()->currentRow(), std::optional<std::size_t>(1));
  EXPECT_TRUE(QToolTip::text().startsWith("Shop / Web")) << QToolTip::text().toStdString();
  key(Qt::Key_Up);
  key(Qt::Key_Return);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen[0][0].value<WatchItem>().title, "Payments API");
  // ... which opens its history.
  ASSERT_NE(w.dialogs()->historyWindow(), nullptr);
  EXPECT_TRUE(w.dialogs()->historyWindow()->isVisible());
  EXPECT_EQ(w.dialogs()->historyWindow()->titleLabel()->text(),
            QStringLiteral("Shop / Payments API"));

  sendMouse(&w, QEvent::MouseButtonPress, w.mapToGlobal(onPool), Qt::LeftButton, Qt::LeftButton);
  sendMouse(&w, QEvent::MouseButtonRelease, w.mapToGlobal(onPool), Qt::LeftButton, Qt::NoButton);
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen[1][0].value<WatchItem>().title, "Payments API");
}

// The bar's rows and the dock panel's lead to one history window, which
// shows the item chosen last.
TEST_F(SideBar, RowsOfTheBarAndOfTheDockPanelShareOneHistoryWindow) {
  SideBarWindow w;
  w.setDockPanel(new DockPanel(&w));
  const WatchItem mail = makeTcpItem("Servers", "Mail", "mailhost", "25");
  const WatchItem web = makeHttpAliveItem("Shop", "Web", "https://web.example/alive");
  emit w.rowTips()->rowActivated(mail);
  HistoryWindow* history = w.dialogs()->historyWindow();
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->shownKey(), historyKeyOf(mail));
  history->close();
  emit w.dockPanel()->rowTips()->rowActivated(web);
  EXPECT_EQ(w.dialogs()->historyWindow(), history);
  EXPECT_TRUE(history->isVisible());
  EXPECT_EQ(history->shownKey(), historyKeyOf(web));
}

// A dock panel that was replaced opens nothing any more; its successor's rows
// lead to the history and the row menu.
TEST_F(SideBar, AReplacedDockPanelsRowsOpenNothing) {
  SideBarWindow w;
  auto* old = new DockPanel(&w);
  w.setDockPanel(old);
  auto* panel = new DockPanel(&w);
  w.setDockPanel(panel);
  const WatchItem mail = makeTcpItem("Servers", "Mail", "mailhost", "25");
  emit old->rowTips()->rowActivated(mail);
  emit old->rowTips()->boardMenuRequested(QPoint(10, 10));
  EXPECT_EQ(w.dialogs()->historyWindow(), nullptr);
  EXPECT_EQ(w.dialogs()->rowMenu()->menu(), nullptr);

  emit panel->rowTips()->rowActivated(mail);
  ASSERT_NE(w.dialogs()->historyWindow(), nullptr);
  EXPECT_EQ(w.dialogs()->historyWindow()->shownKey(), historyKeyOf(mail));
  emit panel->rowTips()->boardMenuRequested(QPoint(10, 10));
  ASSERT_NE(w.dialogs()->rowMenu()->menu(), nullptr);
  w.dialogs()->rowMenu()->menu()->close();
}
TEST_F(SideBar, ShowsAndClosesBehindAnIncludeThatNeverAnswers) {
  vxtest::HttpServer http;
  http.stall("/hang");
  http.start();
  writeConf("[Options]\nAlign=Right\nWidth=150\n[A]\nImport1=" + http.url("/hang") + "\n");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  SideBarWindow w;
  w.showWhenPlaced();
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.isVisible(); }));
  EXPECT_EQ(w.geometry(), QRect(area.right() + 1 - 150, area.top(), 150, area.height()));
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return http.hits("/hang") == 1; }));
  EXPECT_FALSE(w.session().firstLoadFinished());
  EXPECT_EQ(w.grab().toImage().pixelColor(2, 300), QColor(0x80, 0x80, 0x80));

  QElapsedTimer clock;
  clock.start();
  w.close();
  EXPECT_LT(clock.elapsed(), 1000) << "the close waited for the include";
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.session().checkThread(), nullptr);
}

// Notify=1 in the file checks the menu entry; the entry flips the option in
// memory only.
TEST_F(SideBar, NotifyEntryFollowsTheFileAndFlipsInMemory) {
  writeConf("[Options]\nNotify=1\n");
  SideBarWindow w;
  waitForLoad(w);
  ASSERT_NE(w.notifyAction(), nullptr);
  EXPECT_TRUE(w.notifyAction()->isCheckable());
  EXPECT_EQ(w.notifyAction()->text(), "Notify when something goes down\tCtrl+B");
  EXPECT_TRUE(w.notifyAction()->isChecked());
  EXPECT_TRUE(w.session().notifier()->enabled());
  w.notifyAction()->trigger();
  EXPECT_FALSE(w.notifyAction()->isChecked());
  EXPECT_FALSE(w.session().notifier()->enabled());
}

TEST_F(SideBar, KeysActOnceAndOnlyWithTheirModifiers) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
  struct Unset {
    ~Unset() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  } unset;
  SideBarWindow w;
  w.setDockPanel(new DockPanel(&w));
  showAndStart(w);
  struct State {
    bool errorsOnly, autoHide, diagnostics;
    std::size_t opens;
    bool operator==(const State&) const = default;
  };
  auto state = [&] {
    return State{w.errorsOnly(), w.autoHide(), w.diagnosticMode(), catcher.urls.size()};
  };
  const auto ctrl = Qt::ControlModifier;
  // Key events as an X11 keyboard gives them: with Ctrl the text is a
  // control character, with Shift (or Caps Lock) the letter is upper-case.
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* text;
    State change;  // which parts flip; opens: how many more
  } cases[] = {
      {"Ctrl+E", Qt::Key_E, ctrl, "\x05", {true, false, false, 0}},
      {"Ctrl+Shift+E", Qt::Key_E, ctrl | Qt::ShiftModifier, "\x05", {true, false, false, 0}},
      {"Ctrl+Alt+E", Qt::Key_E, ctrl | Qt::AltModifier, "\x05", {true, false, false, 0}},
      {"E", Qt::Key_E, Qt::NoModifier, "e", {false, false, false, 0}},
      {"Shift+E", Qt::Key_E, Qt::ShiftModifier, "E", {false, false, false, 0}},
      {"Ctrl+K", Qt::Key_K, ctrl, "\x0b", {false, true, false, 0}},
      {"Ctrl+Shift+K", Qt::Key_K, ctrl | Qt::ShiftModifier, "\x0b", {false, true, false, 0}},
      {"Ctrl+Alt+K", Qt::Key_K, ctrl | Qt::AltModifier, "\x0b", {false, true, false, 0}},
      {"Ctrl+N", Qt::Key_N, ctrl, "\x0e", {false, false, false, 1}},
      {"Ctrl+Shift+N", Qt::Key_N, ctrl | Qt::ShiftModifier, "\x0e", {false, false, false, 1}},
      {"Ctrl+Alt+N", Qt::Key_N, ctrl | Qt::AltModifier, "\x0e", {false, false, false, 1}},
      {"N", Qt::Key_N, Qt::NoModifier, "n", {false, false, false, 0}},
      {"d", Qt::Key_D, Qt::NoModifier, "d", {false, false, true, 0}},
      {"Shift+D", Qt::Key_D, Qt::ShiftModifier, "D", {false, false, false, 0}},
      {"D (Caps Lock)", Qt::Key_D, Qt::NoModifier, "D", {false, false, false, 0}},
      {"Ctrl+D", Qt::Key_D, ctrl, "\x04", {false, false, false, 0}},
      {"d again", Qt::Key_D, Qt::NoModifier, "d", {false, false, true, 0}},
  };
  for (const Case& c : cases) {
    const State before = state();
    QTest::sendKeyEvent(QTest::Click, &w, c.key, QString::fromLatin1(c.text), c.mods);
    QCoreApplication::processEvents();
    const State after = state();
    EXPECT_EQ(after.errorsOnly, before.errorsOnly != c.change.errorsOnly) << c.name;
    EXPECT_EQ(after.autoHide, before.autoHide != c.change.autoHide) << c.name;
    EXPECT_EQ(after.diagnostics, before.diagnostics != c.change.diagnostics) << c.name;
    EXPECT_EQ(after.opens, before.opens + c.change.opens) << c.name;
    // The marks of the menu follow the keys.
    EXPECT_EQ(w.errorsOnlyAction()->isChecked(), after.errorsOnly) << c.name;
    EXPECT_EQ(w.autoHideAction()->isChecked(), after.autoHide) << c.name;
    EXPECT_EQ(w.diagnosticsLabel()->isVisibleTo(w.diagnosticsLabel()->parentWidget()),
              after.diagnostics)
        << c.name;
  }
  ASSERT_FALSE(catcher.urls.empty());
  EXPECT_EQ(catcher.urls.back(), QUrl::fromLocalFile(QString::fromStdString(m_conf)));
  std::ifstream in(m_conf);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "")
      << "the configuration file is never written";
}

TEST_F(SideBar, AutoHideMovesTheControlsToTheDockPanelAndBack) {
  SideBarWindow w;
  auto* panel = new DockPanel(&w);
  w.setDockPanel(panel);
  showAndStart(w);
  const QRect normal = w.geometry();
  ASSERT_EQ(normal.width(), 192);
  const QPoint closeAt = w.closeButton()->pos();
  QTest::keyClick(&w, Qt::Key_K, Qt::ControlModifier);
  for (QWidget* c :
       {static_cast<QWidget*>(w.captionLabel()), static_cast<QWidget*>(w.diagnosticsLabel()),
        static_cast<QWidget*>(w.settingsButton()), static_cast<QWidget*>(w.aboutButton()),
        static_cast<QWidget*>(w.closeButton())})
    EXPECT_EQ(c->parentWidget(), panel);
  EXPECT_FALSE(panel->isVisible()) << "the panel opens only when the pointer comes";
  // Re-docked as the strip, reserving the strip only.
  EXPECT_EQ(w.geometry(), QRect(normal.topLeft(), QSize(19, normal.height())));
  EXPECT_EQ(w.desktopToolbar()->windowWidth(), 19);
  EXPECT_EQ(w.desktopToolbar()->reservedWidth(), 19);
  // The buttons follow the panel's width.
  hover(&w, w.geometry().center());
  ASSERT_TRUE(panel->isVisible());
  QCoreApplication::processEvents();
  EXPECT_EQ(panel->width(), 173);
  EXPECT_EQ(centre(w.closeButton()), 158);
  QTest::keyClick(&w, Qt::Key_K, Qt::ControlModifier);
  EXPECT_FALSE(panel->isVisible()) << "nothing would close it outside auto-hide mode";
  EXPECT_EQ(w.geometry(), normal);
  EXPECT_EQ(w.desktopToolbar()->reservedWidth(), 192);
  EXPECT_EQ(w.closeButton()->parentWidget(), &w);
  EXPECT_EQ(w.closeButton()->pos(), closeAt);
  EXPECT_TRUE(w.closeButton()->isVisible());
  EXPECT_FALSE(w.diagnosticsLabel()->isVisible());
  std::ifstream in(m_conf);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "") << "the file is not written";
}

TEST_F(SideBar, DockPanelOpensBesideTheStripUntilThePointerLeavesTheBand) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* align;
    int stripLeft, panelLeft;
    int lastInside, firstOutside;  // pointer x
  } cases[] = {
      {"Left", area.left(), area.left() + 19, area.left() + 192, area.left() + 193},
      {"Right", area.right() - 18, area.right() - 18 - 173, area.right() - 18 - 173,
       area.right() - 18 - 174},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.align);
    QCursor::setPos(area.center());  // away from the strip
    writeConf(std::string("[Options]\nAutoHide=1\nWidth=192\nAlign=") + c.align + "\n");
    SideBarWindow w;
    auto* panel = new DockPanel(&w);
    w.setDockPanel(panel);
    showAndStart(w);
    ASSERT_EQ(w.geometry(), QRect(c.stripLeft, area.top(), 19, area.height()));
    EXPECT_EQ(w.desktopToolbar()->reservedWidth(), 19);
    EXPECT_EQ(w.closeButton()->parentWidget(), panel);

    tick(w);
    EXPECT_FALSE(panel->isVisible()) << "hidden until the pointer comes";
    EXPECT_FALSE(w.ticker()->isActive()) << "no wakes at rest";
    hover(&w, QPoint(c.stripLeft + 9, area.top() + 100));
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(w.ticker()->isActive()) << "it looks for the pointer leaving";
    EXPECT_EQ(panel->geometry(), QRect(c.panelLeft, area.top(), 173, area.height()));
    // Only x counts, at whatever height.
    for (int y : {area.top() - 500, area.bottom() + 500}) {
      QCursor::setPos(c.lastInside, y);
      tick(w);
      EXPECT_TRUE(panel->isVisible()) << y;
    }
    QCursor::setPos(c.firstOutside, area.center().y());
    tick(w);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(w.ticker()->isActive());
    // The pointer coming in is enough to open it again.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(c.stripLeft + 5, 5));
    QApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(panel->isVisible());
  }
}

TEST_F(SideBar, NarrowWidthKeepsAPanelForTheButtons) {
  // The panel keeps the title and the three buttons wholly inside and apart
  // enough to be told and clicked, whatever Width says.
  QCursor::setPos(QGuiApplication::primaryScreen()->availableGeometry().center());
  const int narrowest = kAutoHideStripWidth + kMinimumDockPanelWidth;
  for (int width : {0, 19, 40, narrowest}) {
    writeConf("[Options]\nAutoHide=1\nWidth=" + std::to_string(width) + "\n");
    SideBarWindow w;
    auto* panel = new DockPanel(&w);
    w.setDockPanel(panel);
    showAndStart(w);
    EXPECT_EQ(w.width(), 19) << width;
    hover(&w, w.geometry().center());
    ASSERT_TRUE(panel->isVisible()) << width;
    EXPECT_EQ(panel->geometry(), QRect(w.x() + 19, w.y(), kMinimumDockPanelWidth, w.height()))
        << width;
    QCoreApplication::processEvents();
    const QRect caption(w.captionLabel()->pos(), w.captionLabel()->sizeHint());
    const QRect settings = w.settingsButton()->geometry();
    const QRect about = w.aboutButton()->geometry();
    const QRect close = w.closeButton()->geometry();
    EXPECT_LT(caption.right(), settings.left()) << width;
    // Later buttons lie above earlier ones: each shows at least half its width.
    EXPECT_GE(about.left() - settings.left(), 10) << width;
    EXPECT_GE(close.left() - about.left(), 10) << width;
    EXPECT_LT(close.right(), kMinimumDockPanelWidth) << width;
  }
}

TEST_F(SideBar, NormalModeNeverOpensTheDockPanel) {
  SideBarWindow w;
  auto* panel = new DockPanel(&w);
  w.setDockPanel(panel);
  showAndStart(w);
  hover(&w, w.geometry().center());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&w, &enter);
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(SideBar, DraggingFromAnEmptySpotDocksAtTheOtherEdge) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* name;
    bool autoHide;
    bool onControl;  // pressed on the title
  } cases[] = {
      {"normal", false, false},
      {"auto-hide with the panel open", true, false},
      {"pressed on a control", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConf(std::string("[Options]\nWidth=150\nAutoHide=") + (c.autoHide ? "1" : "0") + "\n");
    SideBarWindow w;
    auto* panel = new DockPanel(&w);
    w.setDockPanel(panel);
    showAndStart(w);
    const int width = w.width();
    const QPoint from = c.onControl ? w.mapToGlobal(w.captionLabel()->geometry().center())
                                    : QPoint(area.left() + width / 2, area.center().y());
    if (c.autoHide) hover(&w, from);
    sendMouse(&w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    const QPoint to(area.right() - 5, area.center().y());
    sendMouse(&w, QEvent::MouseMove, from + QPoint(30, 0), Qt::NoButton, Qt::LeftButton);
    sendMouse(&w, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    sendMouse(&w, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    if (c.onControl) {
      EXPECT_EQ(w.desktopToolbar()->edge(), DockEdge::Left);
      EXPECT_EQ(w.x(), area.left());
      continue;
    }
    EXPECT_EQ(w.desktopToolbar()->edge(), DockEdge::Right);
    EXPECT_EQ(w.geometry(), QRect(area.right() + 1 - width, area.top(), width, area.height()));
    EXPECT_EQ(w.desktopToolbar()->reservedWidth(), width);
    if (c.autoHide) {
      ASSERT_TRUE(panel->isVisible());
      EXPECT_EQ(panel->geometry(), QRect(w.x() - 131, area.top(), 131, area.height()))
          << "the panel follows to the strip's left";
    }
  }
}

TEST_F(SideBar, AutostartEntryKeepsTheConfigurationItWasStartedWith) {
  // A wall's bar started with --config FILE (relative, with characters the
  // entry must quote) starts the same way at the next login.
  vxtest::TempDir walls;
  const std::string file = walls.write("a wall/Hall $1 \"east\" 100%.ini", "[Hall]\n");
  const std::string relative = std::filesystem::relative(file).string();
  {
    SideBarWindow w(nullptr, relative);
    EXPECT_FALSE(w.autostartAction()->isChecked());
    w.autostartAction()->trigger();
  }
  const std::vector<std::string> wanted{selfExePath(), "--config", file};
  const std::string name = autostartNameFor("Vexilor", wanted);
  EXPECT_NE(name, "Vexilor");
  EXPECT_TRUE(autostartEntryMatches(name, wanted));
  std::ifstream in(autostartFileName(name));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=" + execLine(wanted) + "\n"), std::string::npos) << text;
  // The same bar started again sees its mark; a bar of the per-user file does not.
  EXPECT_TRUE(SideBarWindow(nullptr, file).autostartAction()->isChecked());
  EXPECT_FALSE(SideBarWindow().autostartAction()->isChecked());

  // A bar of another file keeps an entry of its own beside the first one's,
  // and so does the bar of the per-user file.
  const std::string other = walls.write("west.ini", "[West]\n");
  SideBarWindow(nullptr, other).autostartAction()->trigger();
  SideBarWindow().autostartAction()->trigger();
  const std::vector<std::string> otherCommand{selfExePath(), "--config", other};
  EXPECT_TRUE(autostartEntryMatches(name, wanted));
  EXPECT_TRUE(autostartEntryMatches(autostartNameFor("Vexilor", otherCommand), otherCommand));
  EXPECT_TRUE(autostartEntryMatches("Vexilor", {selfExePath()}));
  // Switched off, only its own entry goes.
  SideBarWindow(nullptr, other).autostartAction()->trigger();
  EXPECT_FALSE(autostartEntryMatches(autostartNameFor("Vexilor", otherCommand), otherCommand));
  EXPECT_TRUE(autostartEntryMatches(name, wanted));
  EXPECT_TRUE(autostartEntryMatches("Vexilor", {selfExePath()}));

  // An entry written by an earlier version under the common name for this
  // bar sets its mark, and moves to the bar's own name with the next switch.
  disableAutostart(name);
  ASSERT_TRUE(enableAutostart("Vexilor", wanted));
  SideBarWindow bar(nullptr, file);
  EXPECT_TRUE(bar.autostartAction()->isChecked());
  bar.autostartAction()->trigger();  // off
  bar.autostartAction()->trigger();  // on again
  EXPECT_TRUE(autostartEntryMatches(name, wanted));
  EXPECT_FALSE(std::filesystem::exists(autostartFileName("Vexilor")));
}

TEST_F(SideBar, SettingsMenuEntries) {
  // An entry written before the start sets the mark.
  ASSERT_TRUE(enableAutostart("Vexilor", {selfExePath()}));
  int updateChecks = 0;
  SideBarWindow w;
  w.setUpdateCheck([&] { ++updateChecks; });
  struct Entry {
    QString caption, shortcut;
    bool checkable, visible, separator;
  } want[] = {
      {"Edit INI file...", "Ctrl+N", false, true, false},
      {"Display errors only", "Ctrl+E", true, true, false},
      {"Auto hide", "Ctrl+K", true, false, false},
      {"Autostart at login", "Ctrl+L", true, true, false},
      {"Notify when something goes down", "Ctrl+B", true, true, false},
      {"Acknowledged and silenced...", "L", false, true, false},
      {"", "", false, true, true},
      {"Check for new version", "Ctrl+U", false, true, false},
  };
  const QList<QAction*> actions = w.settingsMenu()->actions();
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(want)));
  for (int i = 0; i < actions.size(); ++i) {
    const QAction* a = actions[i];
    EXPECT_EQ(a->text().section(QLatin1Char('\t'), 0, 0), want[i].caption) << i;
    EXPECT_EQ(a->text().section(QLatin1Char('\t'), 1), want[i].shortcut) << i;
    EXPECT_TRUE(a->shortcut().isEmpty()) << "keys are the key handler's alone: " << i;
    EXPECT_EQ(a->isCheckable(), want[i].checkable) << i;
    EXPECT_EQ(a->isVisible(), want[i].visible) << i;
    EXPECT_EQ(a->isSeparator(), want[i].separator) << i;
  }
  EXPECT_FALSE(w.errorsOnlyAction()->isChecked());
  EXPECT_TRUE(w.autostartAction()->isChecked());

  w.errorsOnlyAction()->trigger();
  EXPECT_TRUE(w.errorsOnly());
  w.errorsOnlyAction()->trigger();
  EXPECT_FALSE(w.errorsOnly());

  const std::string entry = autostartFileName("Vexilor");
  w.autostartAction()->trigger();
  EXPECT_FALSE(w.autostartAction()->isChecked());
  EXPECT_FALSE(std::filesystem::exists(entry));
  w.autostartAction()->trigger();
  EXPECT_TRUE(w.autostartAction()->isChecked());
  EXPECT_TRUE(autostartEntryMatches("Vexilor", {selfExePath()}));

  w.updateAction()->trigger();
  EXPECT_EQ(updateChecks, 1);

  w.ackListAction()->trigger();
  ASSERT_NE(w.dialogs()->ackListWindow(), nullptr);
  EXPECT_TRUE(w.dialogs()->ackListWindow()->isVisible());
}

TEST_F(SideBar, EditWithoutAProgramNamesTheFile) {
  // The offscreen platform has no desktop programs to open files with.
  SideBarWindow w;
  w.editConfigAction()->trigger();
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return !openBoxes(w).empty(); }));
  QMessageBox* box = openBoxes(w).front();
  EXPECT_TRUE(box->text().contains(QString::fromStdString(m_conf))) << box->text().toStdString();
  EXPECT_FALSE(box->isModal() && box->windowModality() == Qt::ApplicationModal);
  box->close();
}

TEST_F(SideBar, ControlsKeepTheirAnchoringAcrossWidths) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    int width;
    const char* align;
    int settings, about, close;  // the buttons' centres
  } cases[] = {
      {150, "Left", 103, 120, 137},
      {192, "right", 132, 153, 175},
      {300, "Top", 206, 240, 273},
  };
  for (const Case& c : cases) {
    writeConf("[Options]\nWidth=" + std::to_string(c.width) + "\nAlign=" + c.align + "\n");
    SideBarWindow w;
    waitForLoad(w);
    const bool right = std::string(c.align) == "right";
    EXPECT_EQ(w.geometry(), QRect(right ? area.right() + 1 - c.width : area.left(), area.top(),
                                  c.width, area.height()))
        << c.width;
    EXPECT_EQ(centre(w.settingsButton()), c.settings) << c.width;
    EXPECT_EQ(centre(w.aboutButton()), c.about) << c.width;
    EXPECT_EQ(centre(w.closeButton()), c.close) << c.width;
    for (QToolButton* b : {w.settingsButton(), w.aboutButton(), w.closeButton()}) {
      EXPECT_EQ(b->geometry().top(), 1);
      EXPECT_EQ(b->size(), QSize(20, 20));
    }
    EXPECT_EQ(w.captionLabel()->pos(), QPoint(20, 5));
    EXPECT_EQ(w.diagnosticsLabel()->pos(), QPoint(8, w.height() - 98)) << c.width;
  }
  // Auto-hide mode starts as the strip, reserving the strip.
  writeConf("[Options]\nAutoHide=1\n");
  SideBarWindow strip;
  waitForLoad(strip);
  EXPECT_EQ(strip.width(), SideBarWindow::kStripWidth);
  EXPECT_EQ(strip.desktopToolbar()->reservedWidth(), SideBarWindow::kStripWidth);
  EXPECT_TRUE(strip.autoHide());
  EXPECT_TRUE(strip.autoHideAction()->isChecked());
}

TEST_F(SideBar, DownIndicationAndErrorsOnlyRepaintAtOnce) {
  vxtest::AcceptingListener up;
  const vxtest::ClosedPort closedPort;
  const int closed = closedPort.port();
  writeConf("[Options]\nCheckInterval=600000\n[G]\nServer=Up;127.0.0.1:" +
            std::to_string(up.port()) + "\nServer=Down;127.0.0.1:" + std::to_string(closed) + "\n");
  SideBarWindow w;
  EXPECT_EQ(barColor(w), QColor(0x80, 0x80, 0x80)) << "grey until the first pass has ended";
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return barColor(w) == QColor(255, 0, 0); }));
  EXPECT_EQ(backgroundColor(w), QColor(0x40, 0, 0));
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.session().checkThread()->passes() >= 1; }));
  vxtest::processEventsFor(100);  // the last repaint of the pass is done
  const QImage all = w.grab().toImage();
  EXPECT_EQ(all.pixelColor(2, 300), QColor(255, 0, 0));
  EXPECT_EQ(all.pixelColor(w.width() - 3, w.height() - 3), QColor(0x40, 0, 0));

  // The board now rests (the thread pauses for minutes): the switch must
  // repaint by itself.
  PaintCounter counter;
  w.installEventFilter(&counter);
  QTest::keyClick(&w, Qt::Key_E, Qt::ControlModifier);
  EXPECT_TRUE(vxtest::processEventsUntil([&] { return counter.paints > 0; }));
  w.removeEventFilter(&counter);
  const QImage errors = w.grab().toImage();
  EXPECT_NE(errors, all) << "the item that is up is left out";
  EXPECT_EQ(barColor(w), QColor(255, 0, 0)) << "the item that is down is still drawn";
}

TEST_F(SideBar, AllUpIsLimeOnBlackAlsoWithErrorsOnly) {
  vxtest::AcceptingListener up;
  writeConf("[Options]\nCheckInterval=600000\n[G]\nServer=Up;127.0.0.1:" +
            std::to_string(up.port()) + "\n");
  SideBarWindow w;
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.session().checkThread()->passes() >= 1; }));
  QTest::keyClick(&w, Qt::Key_E, Qt::ControlModifier);
  vxtest::processEventsFor(100);
  EXPECT_EQ(barColor(w), QColor(0, 255, 0));
  EXPECT_EQ(backgroundColor(w), QColor(0, 0, 0));
}

TEST(DiagnosticsText, WholePercentRoundedHalfToEven) {
  struct Case {
    float cpu;
    long long passes;
    const char* text;
  } cases[] = {
      {0.0F, 0, "0% cpu\n0 loop counter\n"},     {0.5F, 1, "0% cpu\n1 loop counter\n"},
      {1.5F, 2, "2% cpu\n2 loop counter\n"},     {2.5F, 3, "2% cpu\n3 loop counter\n"},
      {2.51F, 3, "3% cpu\n3 loop counter\n"},    {12.4F, 12345, "12% cpu\n12345 loop counter\n"},
      {150.5F, 7, "150% cpu\n7 loop counter\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnosticsText(c.cpu, c.passes).toStdString(), c.text);
}

TEST(ProcessTimes, StatFieldsAreCountedFromTheLastBracket) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 31 0 0 20 0 1 0\n";
  EXPECT_EQ(parseStatCpuTicks("42 (vexilor)" + tail), 281u);
  EXPECT_EQ(parseStatCpuTicks("42 (a) b ) (c)" + tail), 281u) << "a name with ')' and spaces";
  EXPECT_EQ(parseStatCpuTicks("42 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(parseStatCpuTicks("no brackets"), std::nullopt);
  EXPECT_GE(processCpuSeconds(), 0.0);
}

TEST(CpuUsageMeter, MeasuresTheTimeSinceThePreviousSample) {
  EXPECT_EQ(cpuPercent(1.0, 0.0), 0.0F);
  EXPECT_FLOAT_EQ(cpuPercent(0.25, 0.5), 50.0F);
  EXPECT_FLOAT_EQ(cpuPercent(3.0, 1.5), 200.0F) << "two busy processors";
  CpuUsageMeter meter;
  // Spend CPU time (not wall time): a third of a second of it.
  timespec start{}, now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile unsigned long sink = 0;
  do {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 330000000L);
  EXPECT_GT(meter.sample(), 0.0F);
}

TEST_F(SideBar, DiagnosticsLabelRefreshesOnTheTimer) {
  SideBarWindow w;
  showAndStart(w);
  EXPECT_EQ(w.diagnosticsLabel()->text(), QStringLiteral(" ...... "));
  const int before = w.diagnosticsLabel()->height();
  QTest::keyClick(&w, Qt::Key_D);
  EXPECT_TRUE(w.diagnosticsLabel()->isVisible());
  const QRegularExpression format(QStringLiteral("^\\d+% cpu\\n\\d+ loop counter\\n$"));
  ASSERT_TRUE(vxtest::processEventsUntil([&] {
    return format.match(w.diagnosticsLabel()->text()).hasMatch();
  })) << w.diagnosticsLabel()->text().toStdString();
  EXPECT_GT(w.diagnosticsLabel()->height(), before) << "the label grows to fit the lines";
  EXPECT_EQ(w.diagnosticsLabel()->pos(), QPoint(8, w.height() - 98));
  QTest::keyClick(&w, Qt::Key_D);
  EXPECT_FALSE(w.diagnosticsLabel()->isVisible());
}

TEST_F(SideBar, ButtonsCloseShowAboutAndOpenTheMenu) {
  SideBarWindow w;
  AboutDialog about(&w);
  w.setAboutDialog(&about);
  showAndStart(w);
  ASSERT_EQ(w.closeButton()->toolTip(), QStringLiteral("Close"));
  ASSERT_EQ(w.aboutButton()->toolTip(), QStringLiteral("About"));
  ASSERT_EQ(w.settingsButton()->toolTip(), QStringLiteral("Settings"));

  bool aboutWasModal = false;
  QTimer::singleShot(0, [&] {
    aboutWasModal = QApplication::activeModalWidget() == &about;
    about.reject();
  });
  QTest::mouseClick(w.aboutButton(), Qt::LeftButton);
  EXPECT_TRUE(aboutWasModal);

  QTest::mouseClick(w.settingsButton(), Qt::LeftButton);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.settingsMenu()->isVisible(); }));
  EXPECT_EQ(w.settingsMenu()->pos(), w.mapToGlobal(QPoint(10, 32)));
  w.settingsMenu()->close();

  QTest::mouseClick(w.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.session().checkThread(), nullptr) << "the close ran the orderly stop";
}

// The settings menu's entries have keys too, and Tab reaches the buttons
// (Space presses them); a click on a button leaves the keys with the window.
TEST_F(SideBar, MenuKeysAndTabToTheButtons) {
  disableAutostart("Vexilor");
  int updateChecks = 0;
  SideBarWindow w;
  w.setUpdateCheck([&] { ++updateChecks; });
  showAndStart(w);
  const auto ctrl = Qt::ControlModifier;
  QTest::keyClick(&w, Qt::Key_L, ctrl);
  EXPECT_TRUE(w.autostartAction()->isChecked());
  EXPECT_TRUE(isAutostartEnabled("Vexilor", {selfExePath()}));
  QTest::keyClick(&w, Qt::Key_L, ctrl);
  EXPECT_FALSE(isAutostartEnabled("Vexilor", {selfExePath()}));
  const bool notify = w.notifyAction()->isChecked();
  QTest::keyClick(&w, Qt::Key_B, ctrl);
  EXPECT_NE(w.notifyAction()->isChecked(), notify);
  QTest::keyClick(&w, Qt::Key_U, ctrl);
  EXPECT_EQ(updateChecks, 1);
  QTest::keyClick(&w, Qt::Key_L);
  ASSERT_NE(w.dialogs()->ackListWindow(), nullptr);
  EXPECT_TRUE(w.dialogs()->ackListWindow()->isVisible());
  w.dialogs()->ackListWindow()->close();

  QApplication::setActiveWindow(&w);
  w.setFocus();
  std::vector<QWidget*> reached;
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Tab);
    reached.push_back(QApplication::focusWidget());
  }
  for (QWidget* button : {static_cast<QWidget*>(w.settingsButton()),
                          static_cast<QWidget*>(w.aboutButton()),
                          static_cast<QWidget*>(w.closeButton())})
    EXPECT_NE(std::find(reached.begin(), reached.end(), button), reached.end())
        << button->toolTip().toStdString() << " is never reached";
  EXPECT_EQ(w.settingsButton()->focusPolicy(), Qt::TabFocus);
}

TEST_F(SideBar, IconsAreDrawnForDoubleDensityScreens) {
  for (SideBarGlyph g : {SideBarGlyph::Close, SideBarGlyph::About, SideBarGlyph::Settings}) {
    const QIcon icon = sideBarIcon(g);
    const QPixmap sharp = icon.pixmap(QSize(kSideBarIconSize, kSideBarIconSize), 2.0);
    EXPECT_EQ(sharp.size(), QSize(2 * kSideBarIconSize, 2 * kSideBarIconSize));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
    const QImage img = sharp.toImage();
    int white = 0, clear = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.alpha() == 255 && c == QColor(Qt::white)) ++white;
        if (c.alpha() == 0) ++clear;
      }
    EXPECT_GT(white, 10) << static_cast<int>(g);
    EXPECT_GT(clear, img.width() * img.height() / 3) << static_cast<int>(g);
  }
}

TEST_F(SideBar, CloseStopsTheThreadAndEmptiesTheList) {
  vxtest::AcceptingListener up;
  writeConf("[Options]\nCheckInterval=600000\n[G]\nServer=A;127.0.0.1:" +
            std::to_string(up.port()) + "\n");
  SideBarWindow w;
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return w.session().checkThread()->passes() >= 1; }));
  // The thread now pauses for ten minutes; the close must cut that short.
  w.close();
  EXPECT_EQ(w.session().checkThread(), nullptr);
  EXPECT_FALSE(w.session().configWatcher()->isActive());
  EXPECT_EQ(w.session().snapshot()->items.size(), 0u);
  EXPECT_TRUE(w.session().closingFlag().load());
}

TEST_F(SideBar, CloseBeforeTheFirstPaint) {
  writeConf("[G]\nServer=A;127.0.0.1:1\n");
  SideBarWindow w;
  waitForLoad(w);
  EXPECT_EQ(w.session().snapshot()->items.size(), 1u);
  w.close();
  EXPECT_EQ(w.session().checkThread(), nullptr);
  EXPECT_FALSE(w.session().configWatcher()->isActive());
  EXPECT_EQ(w.session().snapshot()->items.size(), 0u);
  // A later paint starts nothing.
  w.show();
  vxtest::processEventsFor(50);
  EXPECT_EQ(w.session().checkThread(), nullptr);
}

TEST_F(SideBar, CloseReleasesAThreadHeldByADiagnosticBox) {
  const vxtest::ClosedPort closedPort;
  const int closed = closedPort.port();
  // Probed again at once, were it not for the box.
  writeConf("[Options]\nCheckInterval=0\n[G]\nServer=Web;http://127.0.0.1:" +
            std::to_string(closed) + "/alive\n");
  SideBarWindow w;
  QTest::keyClick(&w, Qt::Key_D);
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return !openBoxes(w).empty(); }));
  vxtest::processEventsFor(100);
  EXPECT_EQ(openBoxes(w).size(), 1u) << "one box at a time";
  QMessageBox* box = openBoxes(w).front();
  EXPECT_TRUE(box->text().contains(QStringLiteral(" error raised, with message : ")))
      << box->text().toStdString();
  EXPECT_EQ(w.session().checkThread()->passes(), 1) << "new probes wait for the box";
  // Without the stop request's release the thread would wait for ever.
  w.close();
  EXPECT_EQ(w.session().checkThread(), nullptr);
  EXPECT_TRUE(openBoxes(w).empty());
}

TEST_F(SideBar, AcknowledgedBoxLetsTheThreadGoOn) {
  const vxtest::ClosedPort closedPort;
  const int closed = closedPort.port();
  writeConf("[Options]\nCheckInterval=600000\n[G]\nServer=Web;http://127.0.0.1:" +
            std::to_string(closed) + "/alive\n");
  SideBarWindow w;
  QTest::keyClick(&w, Qt::Key_D);
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return !openBoxes(w).empty(); }));
  EXPECT_FALSE(openBoxes(w).front()->windowModality() == Qt::ApplicationModal);
  openBoxes(w).front()->accept();
  EXPECT_TRUE(vxtest::processEventsUntil([&] { return w.session().checkThread()->passes() >= 1; }));
}

TEST_F(SideBar, FirstRunWatchesTheNewFolderAndKeepsAnEarlyEdit) {
  std::filesystem::remove_all(m_dir.path() + "/Tallomir");
  SideBarWindow w;
  waitForLoad(w);
  ASSERT_TRUE(std::filesystem::exists(m_conf)) << "the first run copies the sample";
  EXPECT_EQ(w.session().configWatcher()->folder(), productFolder());
  EXPECT_TRUE(vxtest::processEventsUntil(
      [&] { return w.session().configWatcher()->isWatchingFolder(); }));
  // An edit before the first paint is not lost: the thread reloads once started.
  writeConf("[G]\nServer=Edited;127.0.0.1:1\n");
  vxtest::processEventsFor(300);
  w.show();
  ASSERT_TRUE(vxtest::processEventsUntil([&] {
    const auto items = w.session().snapshot()->items;
    return items.size() == 1 && items[0].title == "Edited";
  }));
}

TEST(Wayland, AsksForXcbOnlyWhenNoPlatformWasChosen) {
  struct Case {
    const char *qpa, *wayland, *session;
    bool xcb;
  } cases[] = {
      {nullptr, "wayland-0", "wayland", true},
      {"", "wayland-0", nullptr, true},
      {nullptr, nullptr, "wayland", true},
      {"wayland", "wayland-0", "wayland", false},
      {"offscreen", "wayland-0", nullptr, false},
      {nullptr, nullptr, "x11", false},
      {nullptr, "", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xcbWantedOnWayland(c.qpa, c.wayland, c.session), c.xcb)
        << (c.qpa ? c.qpa : "-") << " " << (c.wayland ? c.wayland : "-") << " "
        << (c.session ? c.session : "-");
}

// The display in the single-instance key: one name for one display.
TEST(DisplayName, OneNamePerDisplay) {
  const struct Case {
    const char *qpa, *display, *wayland, *name;
  } cases[] = {
      {nullptr, ":0", nullptr, ":0"},
      {nullptr, ":0.0", nullptr, ":0"},
      {"xcb", "localhost:10.1", "wayland-0", "localhost:10"},
      {"", "host.example:1", nullptr, "host.example:1"},
      {"wayland", ":0", "wayland-1", "wayland:wayland-1"},
      {"offscreen", ":0", nullptr, "offscreen"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(displayName(c.qpa, c.display, c.wayland), c.name) << c.display;
}

// --config: the named file is shown and its folder (not the product folder)
// watched; an edit there reloads it.
TEST_F(SideBar, NamedConfigurationAndItsFolder) {
  const std::string kiosk = m_dir.write("kiosk/wall.ini", "[G]\nServer=Wall;127.0.0.1:1\n");
  SideBarWindow w(nullptr, kiosk);
  EXPECT_EQ(w.session().configWatcher()->folder(), m_dir.path() + "/kiosk/");
  EXPECT_EQ(w.session().settings().configFile, kiosk);
  waitForLoad(w);
  ASSERT_EQ(w.session().snapshot()->items.size(), 1u);
  EXPECT_EQ(w.session().snapshot()->items[0].title, "Wall");
  showAndStart(w);
  m_dir.write("kiosk/wall.ini", "[G]\nServer=Edited;127.0.0.1:1\n");
  EXPECT_TRUE(vxtest::processEventsUntil([&] {
    const auto items = w.session().snapshot()->items;
    return items.size() == 1 && items[0].title == "Edited";
  }));
}

// `a` on the bar's row walked to and a right click on the dock panel's rows
// lead to the same acknowledge box; OK acknowledges the row.
TEST_F(SideBar, AcknowledgingFromTheBarAndItsDockPanel) {
  const vxtest::TempDir state;
  const vxtest::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
  const vxtest::ClosedPort closed;
  writeConf("[Options]\nTimeout=200\nCheckInterval=100\n[G]\nServer1=Down;127.0.0.1:" +
            closed.text() + "\n");
  SideBarWindow w;
  auto* panel = new DockPanel(&w);
  w.setDockPanel(panel);
  showAndStart(w);
  ASSERT_TRUE(vxtest::processEventsUntil([&] {
    const auto& painted = w.session().painted(BoardLayout::SideBar);
    return painted.snapshot && painted.snapshot->counts.down == 1 && painted.rows.size() == 1;
  }));
  QTest::keyClick(&w, Qt::Key_Down);
  QTest::keyClick(&w, Qt::Key_A);
  QPointer<AckDialog> box = w.dialogs()->rowMenu()->dialog();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->subjectLabel()->text(), "G/Down");
  QTest::keyClick(box, Qt::Key_Escape);
  ASSERT_TRUE(vxtest::processEventsUntil([&] { return !box; }));

  w.setAutoHide(true);
  hover(&w, w.mapToGlobal(QPoint(5, 100)));
  ASSERT_TRUE(panel->isVisible());
  ASSERT_TRUE(vxtest::processEventsUntil(
      [&] { return w.session().painted(BoardLayout::DockPanel).rows.size() == 1; }));
  const BoardRow row = w.session().painted(BoardLayout::DockPanel).rows[0];
  const QPoint at((row.rect.left + row.rect.right) / 2, (row.rect.top + row.rect.bottom) / 2);
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, panel->mapToGlobal(at));
  QApplication::sendEvent(panel, &click);
  QMenu* menu = w.dialogs()->rowMenu()->menu();
  ASSERT_NE(menu, nullptr);
  QAction* acknowledge = menu->actions().at(0);
  EXPECT_EQ(acknowledge->text(), "Acknowledge...");
  ASSERT_TRUE(acknowledge->isEnabled());
  acknowledge->trigger();
  box = w.dialogs()->rowMenu()->dialog();
  ASSERT_TRUE(box);
  box->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  ASSERT_TRUE(vxtest::processEventsUntil(
      [&] { return w.session().snapshot()->counts.acknowledged == 1; }));
  EXPECT_EQ(w.session().state(), BoardState::Up);
  EXPECT_EQ(w.session().acknowledgements()->at(0).untilMs, 0) << "until up by default";
}

}  // namespace
