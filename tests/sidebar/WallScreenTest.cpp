// Both windows on the whole screen they are given (run under Xvfb at
// 1280x800, 1920x1080 and 3840x2160; any screen on the offscreen platform):
// the side bar keeps its width, the dashboard fills the screen, every row is
// whole and on the screen. VEXILOR_TEST_SHOTS names a folder for the pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <string>

#include "dashboard/DashboardWindow.h"
#include "sidebar/SideBarWindow.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using vxtest::processEventsUntil;

namespace {

// Six groups of ten items, all down without any probe (port 0).
std::string wallConf() {
  std::string text = "[Options]\nCheckInterval=60000\nWidth=192\n";
  for (int g = 0; g < 6; ++g) {
    text += "[Group " + std::to_string(g) + "]\n";
    for (int i = 0; i < 10; ++i)
      text += "Server" + std::to_string(i) + "=Item " + std::to_string(g) + "." +
              std::to_string(i) + ";127.0.0.1:0\n";
  }
  return text;
}
constexpr int kItems = 60;

// The window as the screen shows it: read back from the X server in real
// windows, else the window's own picture.
QImage shownImage(QWidget& w) {
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    QApplication::processEvents();
    return w.screen()->grabWindow(0, w.x(), w.y(), w.width(), w.height()).toImage();
  }
  return w.grab().toImage();
}

void saveShot(const QImage& image, const char* window) {
  if (const char* dir = getenv("VEXILOR_TEST_SHOTS")) {
    const QSize s = QGuiApplication::primaryScreen()->geometry().size();
    const double dpr = image.devicePixelRatio();
    image.save(QStringLiteral("%1/%2-%3x%4%5.png")
                   .arg(QString::fromLocal8Bit(dir), QString::fromLatin1(window))
                   .arg(s.width())
                   .arg(s.height())
                   .arg(dpr == 1 ? QString() : QStringLiteral("-ratio%1").arg(dpr)));
  }
}

// Rows that stand inside the window and over none other, each with its red
// square on the screen; returns how many lie wholly inside the window. Rows
// are in the window's pixels, the picture in the screen's (device pixel ratio).
int wholeRowsOnScreen(const QImage& image, const std::vector<BoardRow>& rows, QSize window) {
  const double dpr = image.devicePixelRatio();
  int inside = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BoardRect& r = rows[i].rect;
    SCOPED_TRACE("row " + std::to_string(i));
    if (r.left < 0 || r.right > window.width() || r.bottom > window.height()) continue;
    ++inside;
    const int y = static_cast<int>((r.top + r.bottom) / 2 * dpr);
    bool red = false;
    for (int x = static_cast<int>(r.left * dpr); x < (r.left + 4) * dpr && x < image.width(); ++x)
      red = red || image.pixelColor(x, y) == QColor(255, 0, 0);
    EXPECT_TRUE(red) << "no square on the screen at " << r.left << "," << y;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const BoardRect& o = rows[j].rect;
      EXPECT_FALSE(r.left < o.right && o.left < r.right && r.top < o.bottom && o.top < r.bottom)
          << "overlaps row " << j;
    }
  }
  return inside;
}

class WallScreen : public ::testing::Test {
 protected:
  void SetUp() override { m_dir.write("Tallomir/Vexilor/Vexilor.ini", wallConf()); }
  vxtest::TempDir m_dir;
  vxtest::ScopedEnv m_env{"XDG_CONFIG_HOME", m_dir.path()};
};

TEST_F(WallScreen, TheDashboardFillsTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  DashboardWindow w;
  w.setGeometry(screen);
  w.showFullScreen();
  ASSERT_TRUE(processEventsUntil([&] {
    const auto& p = w.session().painted(BoardLayout::Dashboard);
    return p.snapshot && p.snapshot->counts.down == kItems && w.size() == screen.size() &&
           w.session().state() == BoardState::Down;
  }));
  w.update();
  QTest::qWait(300);  // the repaint in the new state, and the title placed after it
  const QImage shown = shownImage(w);
  saveShot(shown, "dashboard");
  const auto& painted = w.session().painted(BoardLayout::Dashboard);
  // The screen's share of 1280 x 800 in quarter steps, 1 at least; on a
  // smaller screen less, so that the three columns fit.
  const double share = std::min(screen.width() / 1280.0, screen.height() / 800.0);
  if (share >= 1) {
    EXPECT_EQ(painted.scale, std::clamp(std::floor(share * 4) / 4, 1.0, kMaxBoardScale));
  } else {
    EXPECT_LT(painted.scale, 1);
  }
  ASSERT_EQ(painted.rows.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(wholeRowsOnScreen(shown, painted.rows, w.size()), kItems);
  int right = 0, bottom = 0;
  for (const BoardRow& row : painted.rows) {
    right = std::max(right, row.rect.right);
    bottom = std::max(bottom, row.rect.bottom);
  }
  EXPECT_GT(bottom, w.height() * 3 / 4) << "the board does not use the screen's height";
  EXPECT_GT(right, w.width() / 3) << "the board does not use the screen's width";
  // The title grows with the board and stays above it.
  EXPECT_NEAR(w.titleLabel()->font().pixelSize(), 56 * painted.scale, 1);
  EXPECT_LE(w.titleLabel()->geometry().bottom(), painted.rows[0].rect.top);
  // So do the bottom bar and its close button, whole at the screen's foot.
  w.setBottomBarVisible(true);
  EXPECT_EQ(w.bottomBar()->geometry(),
            QRect(0, w.height() - std::lround(75 * painted.scale), w.width(),
                  std::lround(75 * painted.scale)));
  EXPECT_EQ(w.closeButton()->size(),
            QSize(std::lround(60 * painted.scale), std::lround(75 * painted.scale)));
  EXPECT_EQ(w.closeButton()->geometry().right(), w.width() - 1);
  QTest::qWait(200);  // the bar drawn on the screen
  const QImage withBar = shownImage(w);
  saveShot(withBar, "dashboard-bar");
  // The close button's ring is drawn, in white, at the screen's right foot.
  const double dpr = withBar.devicePixelRatio();
  const QRect ring = w.closeButton()->geometry().translated(w.bottomBar()->pos());
  int white = 0;
  for (int y = ring.top(); y <= ring.bottom(); ++y)
    white += withBar.pixelColor(static_cast<int>(ring.center().x() * dpr),
                                static_cast<int>(y * dpr)) == QColor(Qt::white);
  EXPECT_GT(white, 0) << "no close button on the screen";
}

TEST_F(WallScreen, TheSideBarKeepsItsWidth) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  SideBarWindow w;
  w.showWhenPlaced();
  ASSERT_TRUE(processEventsUntil([&] {
    const auto& p = w.session().painted(BoardLayout::SideBar);
    return p.snapshot && p.snapshot->counts.down == kItems && w.isVisible() &&
           w.session().state() == BoardState::Down;
  }));
  QTest::qWait(300);
  const QImage shown = shownImage(w);
  saveShot(shown, "sidebar");
  const auto& painted = w.session().painted(BoardLayout::SideBar);
  EXPECT_EQ(painted.scale, 1);
  // Width in the desktop's pixels: scaled by the device pixel ratio alone.
  EXPECT_EQ(w.width(), 192);
  EXPECT_EQ(shown.width(), std::lround(192 * w.devicePixelRatioF()));
  // One column down the screen: the rows that fit are whole, the first ones
  // of them; a bar taller than the board shows it all.
  const int inside = wholeRowsOnScreen(shown, painted.rows, w.size());
  EXPECT_GT(inside, 0);
  if (w.height() >= screen.height() * 9 / 10 && screen.height() >= 1000) {
    EXPECT_EQ(inside, kItems);
  }
  // None is cut at the window's foot: what is drawn is whole.
  for (const BoardRow& row : painted.rows) EXPECT_LE(row.rect.bottom, w.height());
}

}  // namespace
