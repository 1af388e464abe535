// The dashboard on screens of different sizes: the board grows with the
// screen (or by the Scale option), flows into columns and stays whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <algorithm>
#include <string>

#include "dashboard/DashboardWindow.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

using vxtest::processEventsUntil;

namespace {

// `groups` groups of `perGroup` items each, all down without any probe (port 0).
std::string boardConf(int groups, int perGroup, const std::string& options) {
  std::string text = "[Options]\nCheckInterval=60000\n" + options;
  for (int g = 0; g < groups; ++g) {
    text += "[Group " + std::to_string(g) + "]\n";
    for (int i = 0; i < perGroup; ++i)
      text += "Server" + std::to_string(i) + "=Item " + std::to_string(g) + "." +
              std::to_string(i) + ";127.0.0.1:0\n";
  }
  return text;
}

// Width of the run of pixels in `colour` that starts at (x, y) going right.
int runOf(const QImage& image, int x, int y, const QColor& colour) {
  int n = 0;
  while (x + n < image.width() && image.pixelColor(x + n, y) == colour) ++n;
  return n;
}

struct Painted {
  QImage image;
  std::vector<BoardRow> rows;
  double scale = 0;
  int square = 0;  // width in pixels of the first row's status square
};

// Shows the board of `conf` in a window of that size, once every item is down.
Painted paintAt(const std::string& conf, QSize size, int items) {
  vxtest::TempDir dir;
  dir.write("Tallomir/Vexilor/Vexilor.ini", conf);
  vxtest::ScopedEnv env{"XDG_CONFIG_HOME", dir.path()};
  DashboardWindow w;
  w.resize(size);
  w.show();
  EXPECT_TRUE(processEventsUntil([&] {
    const auto& p = w.session().painted(BoardLayout::Dashboard);
    return p.snapshot && p.snapshot->counts.down == items && w.session().state() == BoardState::Down;
  }));
  Painted out;
  out.image = w.grab().toImage();
  const auto& p = w.session().painted(BoardLayout::Dashboard);
  out.rows = p.rows;
  out.scale = p.scale;
  if (!out.rows.empty()) {
    const BoardRect r = out.rows[0].rect;
    int x = r.left;  // the square begins at the row's left edge, give or take a rounding
    while (x < r.left + 3 && out.image.pixelColor(x, (r.top + r.bottom) / 2) != Qt::red) ++x;
    out.square = runOf(out.image, x, (r.top + r.bottom) / 2, QColor(255, 0, 0));
  }
  if (const char* shots = getenv("VEXILOR_TEST_SHOTS"))
    out.image.save(QStringLiteral("%1/dashboard-%2x%3-%4-rows-scale-%5.png")
                       .arg(QString::fromLocal8Bit(shots))
                       .arg(size.width())
                       .arg(size.height())
                       .arg(items)
                       .arg(out.scale));
  return out;
}

// Every row drawn, inside the window, none over another, each with its whole
// room and its red square on the picture.
void expectWholeRows(const Painted& p, QSize size, int items) {
  ASSERT_EQ(static_cast<int>(p.rows.size()), items);
  const int roomWidth = p.rows[0].rect.right - p.rows[0].rect.left;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const BoardRect& r = p.rows[i].rect;
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_GE(r.left, 0);
    EXPECT_LE(r.right, size.width());
    EXPECT_LE(r.bottom, size.height());
    EXPECT_NEAR(r.right - r.left, roomWidth, 2) << "a column cut by the window's edge";
    EXPECT_EQ(p.image.pixelColor(r.left + 2, (r.top + r.bottom) / 2), QColor(255, 0, 0));
    for (std::size_t j = i + 1; j < p.rows.size(); ++j) {
      const BoardRect& o = p.rows[j].rect;
      EXPECT_FALSE(r.left < o.right && o.left < r.right && r.top < o.bottom && o.top < r.bottom)
          << "overlaps row " << j;
    }
  }
}

TEST(DashboardScale, TheBoardGrowsWithTheScreenAndStaysWhole) {
  const int items = 6 * 10;  // three columns at 1280 x 800
  const Painted base = paintAt(boardConf(6, 10, ""), QSize(1280, 800), items);
  ASSERT_GT(base.square, 4);
  struct Case {
    QSize size;
    double scale;
  };
  for (const Case& c : {Case{{1280, 800}, 1.0}, Case{{1920, 1080}, 1.25}, Case{{3840, 2160}, 2.5}}) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    const Painted p = c.size == QSize(1280, 800) ? base : paintAt(boardConf(6, 10, ""), c.size, items);
    EXPECT_EQ(p.scale, c.scale);
    expectWholeRows(p, c.size, items);
    // Squares and text grow with the screen.
    EXPECT_NEAR(p.square, base.square * c.scale, 2 * c.scale);
    // The board uses the screen: its columns reach past half its width, its
    // first column down to its last fifth.
    int right = 0, bottom = 0;
    for (const BoardRow& row : p.rows) {
      right = std::max(right, row.rect.right);
      bottom = std::max(bottom, row.rect.bottom);
    }
    EXPECT_GT(right, c.size.width() / 2);
    EXPECT_GT(bottom, c.size.height() * 4 / 5);
  }
}

TEST(DashboardScale, ABoardTooWideIsMadeSmallerAndAFixedScaleHolds) {
  // 300 rows need a dozen columns at 1.25: the board shrinks until they fit.
  const QSize hd(1920, 1080);
  const Painted many = paintAt(boardConf(10, 30, ""), hd, 300);
  EXPECT_LT(many.scale, 1.25);
  EXPECT_GE(many.scale, 0.5);
  expectWholeRows(many, hd, 300);

  // A number fixes the scale; 1 is the look of a small screen.
  const Painted one = paintAt(boardConf(2, 5, "Scale=1\n"), hd, 10);
  const Painted fixed = paintAt(boardConf(2, 5, "Scale=1.5\n"), hd, 10);
  const Painted automatic = paintAt(boardConf(2, 5, "Scale=Auto\n"), hd, 10);
  EXPECT_EQ(one.scale, 1);
  EXPECT_EQ(fixed.scale, 1.5);
  EXPECT_EQ(automatic.scale, 1.25);
  EXPECT_NEAR(fixed.square, one.square * 1.5, 2);
  EXPECT_NEAR(fixed.rows[0].rect.top, one.rows[0].rect.top * 1.5, 1);
  // ... but not so far that the board has no room left below its top.
  const Painted tooLarge = paintAt(boardConf(2, 5, "Scale=4\n"), QSize(1280, 600), 10);
  EXPECT_EQ(tooLarge.scale, 1.5);
  expectWholeRows(tooLarge, QSize(1280, 600), 10);
}

}  // namespace
