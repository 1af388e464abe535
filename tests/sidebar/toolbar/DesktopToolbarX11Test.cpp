// The desktop toolbar on a real X server with a real window manager (run by
// x11.sh under Xvfb and openbox, one 1280x800 monitor): the window manager's
// work area shows what the bar reserves, xprop and xwininfo what it told the
// window manager and where the window really is.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QWidget>
#include <QWindow>
#include <memory>

#include "sidebar/DesktopToolbar.h"
#include "tests/support/QtTestSupport.h"

using vxtest::processEventsFor;
using vxtest::processEventsUntil;

namespace {

const QRect kScreen(0, 0, 1280, 800);

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(5000);
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

QList<int> numbersAfter(const QString& text, const QString& label) {
  QList<int> out;
  const int at = text.indexOf(label);
  if (at < 0) return out;
  const QString line = text.mid(at + label.size()).section('\n', 0, 0);
  static const QRegularExpression number("\\d+");
  for (auto it = number.globalMatch(line); it.hasNext();) out << it.next().captured().toInt();
  return out;
}

// The first desktop's work area.
QRect workArea() {
  const QList<int> v = numbersAfter(run("xprop", {"-root", "_NET_WORKAREA"}), "=");
  return v.size() >= 4 ? QRect(v[0], v[1], v[2], v[3]) : QRect();
}

// Where the window really is on the screen.
QRect onScreen(WId id) {
  const QString info = run("xwininfo", {"-id", QString::number(id)});
  auto value = [&](const char* label) {
    const QList<int> v = numbersAfter(info, label);
    return v.isEmpty() ? -1 : v.first();
  };
  return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
               value("Height:"));
}

bool waitForWorkArea(const QRect& expected) {
  return processEventsUntil([&] { return workArea() == expected; });
}

class DesktopToolbarX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    ASSERT_TRUE(waitForWorkArea(kScreen)) << "work area " << describe(workArea());
    window = std::make_unique<QWidget>();
    toolbar = std::make_unique<DesktopToolbar>(window.get());
  }
  void TearDown() override {
    toolbar.reset();
    window.reset();
  }

  void dock(DockEdge edge, int width) {
    toolbar->setEdge(edge);
    toolbar->setWidths(width, width);
    window->show();
  }

  // Waits until the bar stands at `expected` and reserves it, then checks
  // that it stays there once the window manager's answer has come back.
  void expectDocked(const QRect& expected, const QRect& expectedWorkArea) {
    EXPECT_TRUE(waitForWorkArea(expectedWorkArea)) << "work area " << describe(workArea());
    EXPECT_TRUE(processEventsUntil([&] { return onScreen(xid()) == expected; }))
        << "window at " << describe(onScreen(xid()));
    processEventsFor(200);
    EXPECT_EQ(toolbar->dockedGeometry(), expected);
    EXPECT_EQ(describe(onScreen(xid())), describe(expected));
  }

  static std::string describe(const QRect& r) {
    return QString("%1,%2 %3x%4")
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .toStdString();
  }

  // Asked of the QWindow: the widget's own id can be stale once Qt has made a
  // new X window for new window flags.
  WId xid() const { return window->windowHandle()->winId(); }

  std::unique_ptr<QWidget> window;
  std::unique_ptr<DesktopToolbar> toolbar;
};

TEST_F(DesktopToolbarX11Test, DockWindowOnAllDesktopsAboveWithoutTaskbarEntry) {
  dock(DockEdge::Left, 192);
  expectDocked(QRect(0, 0, 192, 800), QRect(192, 0, 1088, 800));
  const QString props =
      run("xprop", {"-id", QString::number(xid()), "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                    "_NET_WM_DESKTOP", "_NET_WM_STRUT_PARTIAL", "_NET_WM_STRUT"});
  EXPECT_TRUE(props.contains("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DOCK\n"))
      << props.toStdString();
  const QString states = props.section("_NET_WM_STATE(ATOM) =", 1).section('\n', 0, 0);
  for (const char* state :
       {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
    EXPECT_TRUE(states.contains(state)) << state << "\n" << props.toStdString();
  EXPECT_TRUE(props.contains("_NET_WM_DESKTOP(CARDINAL) = 4294967295")) << props.toStdString();
  EXPECT_EQ(numbersAfter(props, "_NET_WM_STRUT_PARTIAL(CARDINAL) ="),
            (QList<int>{192, 0, 0, 0, 0, 799, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(numbersAfter(props, "_NET_WM_STRUT(CARDINAL) ="), (QList<int>{192, 0, 0, 0}));
}

// The window is withdrawn and mapped again only once the window manager has
// let go of it; mapped at once, it was at times left unmanaged.
TEST_F(DesktopToolbarX11Test, TakesOnAWindowThatIsAlreadyShown) {
  toolbar.reset();
  window = std::make_unique<QWidget>();
  window->setGeometry(300, 300, 200, 200);
  window->show();
  ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
  toolbar = std::make_unique<DesktopToolbar>(window.get());
  toolbar->setEdge(DockEdge::Right);
  expectDocked(QRect(1080, 0, 200, 800), QRect(0, 0, 1080, 800));
  EXPECT_TRUE(run("xprop", {"-id", QString::number(xid()), "_NET_WM_WINDOW_TYPE"})
                  .contains("_NET_WM_WINDOW_TYPE_DOCK"));
}

// A second bar on the same edge stands beside the first, also when it is
// taken on while shown (withdrawn and mapped again, it is the newest client
// then); the first never moves, and neither moves once both are placed.
TEST_F(DesktopToolbarX11Test, SecondBarOnTheSameEdgeStandsBesideTheFirst) {
  dock(DockEdge::Left, 150);
  expectDocked(QRect(0, 0, 150, 800), QRect(150, 0, 1130, 800));
  int firstMoves = 0;
  QObject::connect(toolbar.get(), &DesktopToolbar::geometryChanged, [&] { ++firstMoves; });

  QWidget second;
  second.setGeometry(300, 300, 120, 200);
  second.show();
  ASSERT_TRUE(processEventsUntil([&] { return second.isVisible(); }));
  DesktopToolbar secondBar(&second);
  secondBar.setEdge(DockEdge::Left);
  EXPECT_TRUE(waitForWorkArea(QRect(270, 0, 1010, 800))) << "work area " << describe(workArea());
  const auto secondOnScreen = [&] { return onScreen(second.windowHandle()->winId()); };
  EXPECT_TRUE(processEventsUntil([&] { return secondOnScreen() == QRect(150, 0, 120, 800); }))
      << "second bar at " << describe(secondOnScreen());

  int secondMoves = 0;
  QObject::connect(&secondBar, &DesktopToolbar::geometryChanged, [&] { ++secondMoves; });
  processEventsFor(1000);
  EXPECT_EQ(firstMoves, 0);
  EXPECT_EQ(secondMoves, 0);
  EXPECT_EQ(describe(onScreen(xid())), describe(QRect(0, 0, 150, 800)));
  EXPECT_EQ(describe(secondOnScreen()), describe(QRect(150, 0, 120, 800)));
  EXPECT_EQ(describe(workArea()), describe(QRect(270, 0, 1010, 800)));
}

// Each edge, and each way of ending: the toolbar destroyed while the window
// stays, or the window destroyed first.
struct EndCase {
  DockEdge edge;
  bool windowFirst;
};

class DesktopToolbarEndTest : public DesktopToolbarX11Test,
                              public ::testing::WithParamInterface<EndCase> {};

TEST_P(DesktopToolbarEndTest, ReservesExactlyItsWidthAndGivesItBack) {
  const EndCase c = GetParam();
  dock(c.edge, 192);
  if (c.edge == DockEdge::Left)
    expectDocked(QRect(0, 0, 192, 800), QRect(192, 0, 1088, 800));
  else
    expectDocked(QRect(1088, 0, 192, 800), QRect(0, 0, 1088, 800));
  if (c.windowFirst) window.reset();
  toolbar.reset();
  EXPECT_TRUE(waitForWorkArea(kScreen)) << "work area " << describe(workArea());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DesktopToolbarEndTest,
    ::testing::Values(EndCase{DockEdge::Left, false}, EndCase{DockEdge::Right, false},
                      EndCase{DockEdge::Left, true}, EndCase{DockEdge::Right, true}),
    [](const auto& info) {
      return std::string(info.param.edge == DockEdge::Left ? "Left" : "Right") +
             (info.param.windowFirst ? "WindowFirst" : "ToolbarFirst");
    });

TEST_F(DesktopToolbarX11Test, SwitchingWidthsChangesTheReservation) {
  dock(DockEdge::Right, 192);
  expectDocked(QRect(1088, 0, 192, 800), QRect(0, 0, 1088, 800));
  toolbar->setWidths(19, 19);
  expectDocked(QRect(1261, 0, 19, 800), QRect(0, 0, 1261, 800));
  toolbar->setWidths(192, 192);
  expectDocked(QRect(1088, 0, 192, 800), QRect(0, 0, 1088, 800));
}

TEST_F(DesktopToolbarX11Test, DraggingToTheOtherEdgeMovesTheReservation) {
  dock(DockEdge::Left, 150);
  expectDocked(QRect(0, 0, 150, 800), QRect(150, 0, 1130, 800));
  int edgeChanges = 0;
  QObject::connect(toolbar.get(), &DesktopToolbar::edgeChanged, [&] { ++edgeChanges; });

  toolbar->beginDrag();
  toolbar->dragTo({100, 400});
  toolbar->dragTo({640, 400});  // the top and bottom are nearer: stays left
  EXPECT_EQ(toolbar->dockedGeometry(), QRect(0, 0, 150, 800));
  toolbar->dragTo({1250, 420});
  // The window follows at once; the reservation moves on release.
  EXPECT_EQ(toolbar->dockedGeometry(), QRect(1130, 0, 150, 800));
  EXPECT_EQ(toolbar->edge(), DockEdge::Left);
  toolbar->endDrag();
  EXPECT_EQ(toolbar->edge(), DockEdge::Right);
  EXPECT_EQ(edgeChanges, 1);
  expectDocked(QRect(1130, 0, 150, 800), QRect(0, 0, 1130, 800));
}

TEST_F(DesktopToolbarX11Test, MakesRoomForAnotherPanelThatComesAndGoes) {
  dock(DockEdge::Left, 192);
  expectDocked(QRect(0, 0, 192, 800), QRect(192, 0, 1088, 800));

  // A task bar at the bottom: an ordinary window that reserves 30 rows.
  QWidget taskBar;
  taskBar.setWindowFlag(Qt::FramelessWindowHint);
  taskBar.setGeometry(0, 770, 1280, 30);
  taskBar.show();
  ASSERT_TRUE(processEventsUntil([&] { return taskBar.isVisible(); }));
  run("xprop",
      {"-id", QString::number(taskBar.windowHandle()->winId()), "-f", "_NET_WM_STRUT_PARTIAL",
       "32c", "-set", "_NET_WM_STRUT_PARTIAL", "0,0,0,30,0,0,0,0,0,0,0,1279"});
  expectDocked(QRect(0, 0, 192, 770), QRect(192, 0, 1088, 770));

  taskBar.hide();
  expectDocked(QRect(0, 0, 192, 800), QRect(192, 0, 1088, 800));
}

}  // namespace
