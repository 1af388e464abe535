// The board drawn with QPainter into real images: pixels where squares, rules
// and port texts belong, the window frame, and the canvas's font sizes.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <memory>

#include "core/UnitLoadConfig.h"
#include "render/BoardFrame.h"
#include "render/QtCanvas.h"
#include "render/UnitRender.h"
#include "tests/render/BoardTestItems.h"

using namespace vxtest;

namespace {

// One QGuiApplication for the whole run, on the offscreen platform unless the
// environment names another.
class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    FApp = std::make_unique<QGuiApplication>(FArgc, FArgv);
  }
  void TearDown() override { FApp.reset(); }

 private:
  int FArgc = 1;
  char FName[16] = "render_tests";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<QGuiApplication> FApp;
};
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

QRgb Rgb(TColor c) { return qRgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// Pixels of one colour inside a rectangle.
int CountPixels(const QImage& image, const QRect& r, TColor c) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (image.pixel(x, y) == Rgb(c)) ++n;
  return n;
}

class QtBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceList = std::make_unique<TServiceList>();
    AnyDown = false;
    AppClosing = false;
    DisplayErrorsOnly = false;
    OptionAutoHide = false;
  }
  void TearDown() override { ServiceList.reset(); }
};

// A down port item in the dashboard: its square red to the pixel, its rule
// white up to (not including) its end, its open port's text lime and its closed
// port's text red.
TEST_F(QtBoardTest, DownPortItemPixels) {
  SetItems({PortItem("Servers", "Mail", "25,143", "FT")});
  BoardTop = 140;
  QImage image(800, 600, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.setFont(BoardFont(blDashboard));
  TQtCanvas canvas(painter);
  RenderBoard(blDashboard, {0, 800, 600}, canvas);

  const int h = canvas.TextHeight("W");
  const int titleWidth = canvas.TextWidth("Mail ");
  canvas.SetFontSize(canvas.FontSize() - 2);
  const int w25 = canvas.TextWidth("25 "), w143 = canvas.TextWidth("143 ");
  const int detailHeight = canvas.TextHeight("W");
  painter.end();
  EXPECT_TRUE(AnyDown);

  const int x = 100, y = 140 + h + 4;  // the item's row
  const int half = h / 2, quarter = half / 2, r = (18 * h + 5) / 10;
  const QRect square(QPoint(x - r + half, y + quarter),
                     QPoint(x - r + 2 * half - 1, y + quarter + half - 1));
  EXPECT_EQ(CountPixels(image, square, clRed), square.width() * square.height());
  EXPECT_EQ(CountPixels(image, square.adjusted(-1, -1, 1, 1), clRed),
            square.width() * square.height())
      << "the square spills over its right or bottom edge";

  const int ruleY = 140 + h + 2;
  EXPECT_EQ(CountPixels(image, QRect(x, ruleY, 10 * h, 1), clWhite), 10 * h);
  EXPECT_NE(image.pixel(x + 10 * h, ruleY), Rgb(clWhite)) << "the rule's end point was drawn";

  const QRect closed(x + titleWidth, y + 2, w25, detailHeight);
  const QRect open(x + titleWidth + w25, y + 2, w143, detailHeight);
  EXPECT_GT(CountPixels(image, open, clLime), 0);
  EXPECT_EQ(CountPixels(image, open, clRed), 0);
  EXPECT_GT(CountPixels(image, closed, clRed), 0);
  EXPECT_EQ(CountPixels(image, closed, clLime), 0);
}

// The picture of each window: background black or dark red (the dock panel
// stays black) and the state bar of that window's width, lime or red.
TEST_F(QtBoardTest, FramePerLayoutAndState) {
  struct Case {
    const char* name;
    TBoardLayout layout;
    bool down;
    int bar;
    TColor barColour, background;
  };
  const Case cases[] = {
      {"dashboard, all up", blDashboard, false, 25, clLime, clBlack},
      {"dashboard, down", blDashboard, true, 25, clRed, clBoardDownBackground},
      {"side bar, all up", blSideBar, false, 5, clLime, clBlack},
      {"side bar, down", blSideBar, true, 5, clRed, clBoardDownBackground},
      {"dock, down", blDockPanel, true, 0, clBlack, clBlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetItems({PortItem("G", "svc", "80", c.down ? "F" : "T")});
    const QImage image = RenderBoardImage(c.layout, QSize(300, 400));
    ASSERT_EQ(image.size(), QSize(300, 400));
    EXPECT_EQ(AnyDown.load(), c.down);
    EXPECT_EQ(BoardTop.load(), c.layout == blDashboard ? 140 : 32);
    if (c.bar > 0) {
      EXPECT_EQ(CountPixels(image, QRect(0, 0, c.bar, 400), c.barColour), c.bar * 400);
    }
    EXPECT_EQ(CountPixels(image, QRect(c.bar, 0, 1, 30), c.background), 30);  // above the board
    EXPECT_EQ(image.pixel(299, 399), Rgb(c.background));
    EXPECT_GT(CountPixels(image, QRect(0, BoardTop, 300, 60), clWhite), 0) << "no board drawn";
  }
}

// Window fonts at their pixel sizes, whichever face this system has.
TEST_F(QtBoardTest, BoardFontsKeepTheirPixelSize) {
  EXPECT_EQ(QFontInfo(BoardFont(blDashboard)).pixelSize(), 19);
  EXPECT_EQ(QFontInfo(BoardFont(blSideBar)).pixelSize(), 11);
  EXPECT_EQ(QFontInfo(BoardFont(blDockPanel)).pixelSize(), 11);
}

// Two points down and up again gives back the same pixel size, also where
// the pixel size is no whole number of points.
TEST_F(QtBoardTest, FontSizeStepsComeBackExactly) {
  struct Case {
    int pixels, points, smallerPixels;
  };
  const Case cases[] = {{19, 14, 16}, {11, 8, 8}, {18, 14, 15}, {13, 10, 10}};
  QImage image(10, 10, QImage::Format_RGB32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixels);
    QPainter painter(&image);
    QFont f = painter.font();
    f.setPixelSize(c.pixels);
    painter.setFont(f);
    TQtCanvas canvas(painter);
    EXPECT_EQ(canvas.FontSize(), c.points);
    canvas.SetFontSize(canvas.FontSize() - 2);
    EXPECT_EQ(painter.font().pixelSize(), c.smallerPixels);
    canvas.SetFontSize(canvas.FontSize() + 2);
    EXPECT_EQ(painter.font().pixelSize(), c.pixels);
  }
}

}  // namespace
