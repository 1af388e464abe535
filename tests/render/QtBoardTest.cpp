// The board drawn with QPainter into real images: pixels where squares, rules
// and port texts belong, the window frame, and the canvas's font sizes.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <functional>
#include <utility>
#include <vector>

#include "render/BoardFrame.h"
#include "render/BoardRenderer.h"
#include "render/QtCanvas.h"
#include "tests/render/BoardTestItems.h"

using namespace vxtest;
using namespace BoardColor;

namespace {

QRgb qrgb(Rgb c) { return qRgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// Pixels of one colour inside a rectangle.
int countPixels(const QImage& image, const QRect& r, Rgb c) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (image.pixel(x, y) == qrgb(c)) ++n;
  return n;
}

// A down port item in the dashboard: its square red to the pixel, its rule
// white up to (not including) its end, its open port's text lime and its closed
// port's text red.
TEST(QtBoardTest, DownPortItemPixels) {
  QImage image(800, 600, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.setFont(boardFont(BoardLayout::Dashboard));
  QtCanvas canvas(painter);
  BoardOptions options;
  options.layout = BoardLayout::Dashboard;
  options.width = 800;
  options.height = 600;
  options.boardTop = 140;
  const BoardResult result =
      renderBoard({portItem("Servers", "Mail", "25,143", "FT")}, options, canvas);

  const int h = canvas.textHeight("W");
  const int titleWidth = canvas.textWidth("Mail ");
  canvas.setFontSize(canvas.fontSize() - 2);
  const int w25 = canvas.textWidth("25 "), w143 = canvas.textWidth("143 ");
  const int detailHeight = canvas.textHeight("W");
  painter.end();
  EXPECT_TRUE(result.anyDown);

  const int x = 100, y = 140 + h + 4;  // the item's row
  const int half = h / 2, quarter = half / 2, r = (18 * h + 5) / 10;
  const QRect square(QPoint(x - r + half, y + quarter),
                     QPoint(x - r + 2 * half - 1, y + quarter + half - 1));
  EXPECT_EQ(countPixels(image, square, kRed), square.width() * square.height());
  EXPECT_EQ(countPixels(image, square.adjusted(-1, -1, 1, 1), kRed),
            square.width() * square.height())
      << "the square spills over its right or bottom edge";

  const int ruleY = 140 + h + 2;
  EXPECT_EQ(countPixels(image, QRect(x, ruleY, 10 * h, 1), kWhite), 10 * h);
  EXPECT_NE(image.pixel(x + 10 * h, ruleY), qrgb(kWhite)) << "the rule's end point was drawn";

  const QRect closed(x + titleWidth, y + 2, w25, detailHeight);
  const QRect open(x + titleWidth + w25, y + 2, w143, detailHeight);
  EXPECT_GT(countPixels(image, open, kLime), 0);
  EXPECT_EQ(countPixels(image, open, kRedText), 0);
  EXPECT_GT(countPixels(image, closed, kRedText), 0);
  EXPECT_EQ(countPixels(image, closed, kLime), 0);
}

// The picture of each window: background black or dark red (the dock panel
// stays black), the state bar of that window's width, lime or red, and the
// board from that window's board top.
TEST(QtBoardTest, FramePerLayoutAndState) {
  struct Case {
    const char* name;
    BoardLayout layout;
    bool down;
    int bar, top;
    Rgb barColour, background;
    bool checked = true;
  };
  const Case cases[] = {
      {"dashboard, all up", BoardLayout::Dashboard, false, 25, 140, kLime, kBlack},
      {"dashboard, down", BoardLayout::Dashboard, true, 25, 140, kRed, kDownBackground},
      {"dashboard, not checked yet", BoardLayout::Dashboard, true, 25, 140, kGrey, kBlack, false},
      {"side bar, all up", BoardLayout::SideBar, false, 5, 32, kLime, kBlack},
      {"side bar, down", BoardLayout::SideBar, true, 5, 32, kRed, kDownBackground},
      {"side bar, not checked yet", BoardLayout::SideBar, false, 5, 32, kGrey, kBlack, false},
      {"dock, down", BoardLayout::DockPanel, true, 0, 32, kBlack, kBlack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardState state = BoardState::Checking;
    const QImage image = renderBoardImage({portItem("G", "svc", "80", c.down ? "F" : "T")},
                                          c.layout, QSize(300, 400), false, c.checked, &state);
    ASSERT_EQ(image.size(), QSize(300, 400));
    EXPECT_EQ(state, boardState(c.checked, c.down));
    EXPECT_EQ(boardTopOf(c.layout), c.top);
    if (c.bar > 0) {
      EXPECT_EQ(countPixels(image, QRect(0, 0, c.bar, 400), c.barColour), c.bar * 400);
    }
    EXPECT_EQ(countPixels(image, QRect(c.bar, 0, 1, 30), c.background), 30);  // above the board
    EXPECT_EQ(image.pixel(299, 399), qrgb(c.background));
    EXPECT_EQ(countPixels(image, QRect(0, 0, 300, c.top), kWhite), 0) << "drawn above the top";
    EXPECT_GT(countPixels(image, QRect(0, c.top, 300, 60), kWhite), 0) << "no board drawn";
  }
}

// Marks=1: each state's square carries its own mark, drawn in black at every
// size the layouts use (the dashboard at scale 1 and enlarged, the side bar,
// its auto-hide strip), so that the states differ without their colours.
// Without marks only the acknowledged square has black in it (hollow).
TEST(QtBoardTest, MarksTellTheStatesApartWithoutColour) {
  WatchItem acked = messageItem(ItemKind::HttpAlive, "G", "ack", "F", "HTTP 500");
  acked.ack = AckMark{AckScope::Item, "", "ann", 1, 0, ""};
  const std::vector<WatchItem> items{messageItem(ItemKind::HttpAlive, "G", "up", "T", ""),
                                     messageItem(ItemKind::HttpAlive, "G", "down", "F", "x"),
                                     messageItem(ItemKind::HttpAlive, "G", "new", "?", ""),
                                     acked};
  const Rgb colours[] = {kLime, kRed, kGrey, kAmber};
  struct Case {
    const char* name;
    BoardLayout layout;
    QSize size;
    bool autoHide;
    double scale;
  };
  const Case cases[] = {
      {"dashboard", BoardLayout::Dashboard, {1280, 800}, false, 1},
      {"dashboard enlarged", BoardLayout::Dashboard, {3840, 2160}, false, 2.5},
      {"side bar", BoardLayout::SideBar, {192, 400}, false, 1},
      {"auto-hide strip", BoardLayout::SideBar, {19, 400}, true, 1},
  };
  for (const auto& c : cases) {
    for (const bool marks : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (marks ? " with marks" : " without"));
      QImage image(c.size, QImage::Format_RGB32);
      QPainter painter(&image);
      painter.setFont(boardFont(c.layout));
      BoardOptions options;
      options.layout = c.layout;
      options.width = c.size.width();
      options.height = c.size.height();
      options.boardTop = boardTopOf(c.layout);
      options.autoHide = c.autoHide;
      options.marks = marks;
      const BoardResult result =
          paintBoard(painter, items, options, BoardState::Down, {}, {}, c.scale);
      painter.end();
      ASSERT_EQ(result.rows.size(), items.size());
      std::vector<QString> masks;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The square: where its colour is, left of the title (a row's height on).
        const BoardRect& r = result.rows[i].rect;
        const int rowHeight = r.bottom - r.top;
        QRect square;
        for (int y = r.top; y < r.bottom; ++y)
          for (int x = r.left; x < std::min(r.left + rowHeight, image.width()); ++x)
            if (image.pixel(x, y) == qrgb(colours[i])) square |= QRect(x, y, 1, 1);
        ASSERT_GT(square.width(), 3) << items[i].title;
        EXPECT_LT(square.right(), c.size.width() - 1) << items[i].title << " cut by the edge";
        QString mask;
        for (int y = square.top(); y <= square.bottom(); ++y)
          for (int x = square.left(); x <= square.right(); ++x)
            mask += image.pixel(x, y) == qrgb(kBlack) ? '#' : '.';
        const bool black = mask.contains('#');
        EXPECT_EQ(black, marks || i == 3) << items[i].title;
        EXPECT_TRUE(mask.contains('.')) << items[i].title << ": no colour left";
        masks.push_back(mask);
      }
      if (!marks) continue;
      for (std::size_t i = 0; i < masks.size(); ++i)
        for (std::size_t j = i + 1; j < masks.size(); ++j)
          EXPECT_NE(masks[i], masks[j]) << items[i].title << " looks like " << items[j].title;
    }
  }
}

// Scale is the dashboard's alone: the side bar's picture keeps its size.
TEST(QtBoardTest, ScaleIsTheDashboardsAlone) {
  const std::vector<WatchItem> items{portItem("G", "svc", "80", "F")};
  for (const BoardLayout layout : {BoardLayout::SideBar, BoardLayout::DockPanel}) {
    const QImage plain = renderBoardImage(items, layout, QSize(192, 300), false, true, nullptr, 1);
    const QImage fixed = renderBoardImage(items, layout, QSize(192, 300), false, true, nullptr, 2);
    EXPECT_EQ(plain, fixed) << static_cast<int>(layout);
  }
  const QImage plain =
      renderBoardImage(items, BoardLayout::Dashboard, QSize(1280, 800), false, true, nullptr, 1);
  const QImage fixed =
      renderBoardImage(items, BoardLayout::Dashboard, QSize(1280, 800), false, true, nullptr, 2);
  EXPECT_NE(plain, fixed);
}

// Reasons and port texts stay readable in every state on both backgrounds a
// row can stand on (WCAG AA: 4.5:1), the side bar's and dashboard's black and
// the dark red of a board with something down.
TEST(QtBoardTest, ReasonTextsHaveEnoughContrast) {
  EXPECT_NEAR(contrastRatio(kWhite, kBlack), 21, 1e-9);
  EXPECT_NEAR(contrastRatio(kRed, kRed), 1, 1e-9);
  EXPECT_NEAR(contrastRatio(kRed, kBlack), 5.25, 0.01);
  WatchItem acked = messageItem(ItemKind::HttpAlive, "G", "a", "F", "HTTP 500");
  acked.ack = AckMark{AckScope::Item, "", "ann", 1, 0, ""};
  WatchItem ports = portItem("G", "p", "80,443,22", "TF?");
  ports.message = "443 refused";
  const std::vector<WatchItem> items{messageItem(ItemKind::HttpAlive, "G", "u", "T", "ready"),
                                     messageItem(ItemKind::HttpAlive, "G", "d", "F", "HTTP 500"),
                                     messageItem(ItemKind::HttpAlive, "G", "n", "?", ""), acked,
                                     ports};
  QImage image(800, 600, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setFont(boardFont(BoardLayout::Dashboard));
  struct Recording : QtCanvas {
    using QtCanvas::QtCanvas;
    std::vector<Rgb> detailColours;
    void drawText(int x, int y, const std::string& text) override {
      if (fontSize() < 14) detailColours.push_back(fontColor());
      QtCanvas::drawText(x, y, text);
    }
  } canvas(painter);
  BoardOptions options;
  options.width = 800;
  options.height = 600;
  options.boardTop = 140;
  renderBoard(items, options, canvas);
  ASSERT_EQ(canvas.detailColours.size(), 8u);  // 4 reasons, 3 ports, 1 port reason
  for (const Rgb text : canvas.detailColours)
    for (const Rgb background : {kBlack, kDownBackground})
      EXPECT_GE(contrastRatio(text, background), 4.5)
          << std::hex << text << " on " << background;
}

// The note at the board's foot: light text in the bottom rows, right of the
// state bar, wrapped within a narrow side bar; nothing there without it.
// Texts are shaped once and drawn from the shaped copy: the pixels are
// those of QPainter::drawText at the same baseline, also for a text whose
// glyphs come from other fonts, in each colour and size, on every paint.
TEST(QtBoardTest, ShapedTextsDrawLikeDrawText) {
  const std::string texts[] = {"Web service 12 ", "ready, 3 jobs waiting",
                               "Zürich – 東京 ✓ ", "x"};
  for (const int pixels : {19, 11}) {
    for (const std::string& text : texts) {
      QImage expected(400, 60, QImage::Format_RGB32), drawn(400, 60, QImage::Format_RGB32);
      QFont font = boardFont(BoardLayout::Dashboard);
      font.setPixelSize(pixels);
      {
        expected.fill(Qt::black);
        QPainter p(&expected);
        p.setFont(font);
        p.setPen(QColor(qrgb(kLime)));
        p.drawText(5, 10 + QFontMetrics(font, &expected).ascent(), QString::fromStdString(text));
      }
      for (int paint = 0; paint < 2; ++paint) {  // the second from the kept shape
        drawn.fill(Qt::black);
        QPainter p(&drawn);
        p.setFont(font);
        QtCanvas canvas(p);
        canvas.setFontColor(kLime);
        canvas.drawText(5, 10, text);
        p.end();
        EXPECT_TRUE(drawn == expected) << text << " at " << pixels << " px, paint " << paint;
      }
    }
  }
}

TEST(QtBoardTest, FootNoteAtTheFoot) {
  EXPECT_EQ(unusedLinesNote(0), "");
  EXPECT_EQ(unusedLinesNote(1), "1 line not understood: vexilor-check --lint");
  EXPECT_EQ(unusedLinesNote(2), "2 lines not understood: vexilor-check --lint");
  const auto lightPixels = [](const QImage& image, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (qGray(image.pixel(x, y)) > 0x60) ++n;
    return n;
  };
  for (const auto& [layout, width] : {std::pair{BoardLayout::Dashboard, 800},
                                      std::pair{BoardLayout::SideBar, 192}}) {
    SCOPED_TRACE(width);
    const QSize size(width, 400);
    QImage with(size, QImage::Format_RGB32), without(size, QImage::Format_RGB32);
    for (QImage* image : {&with, &without}) {
      QPainter painter(image);
      painter.setFont(boardFont(layout));
      BoardOptions options;
      options.layout = layout;
      options.width = size.width();
      options.height = size.height();
      options.boardTop = boardTopOf(layout);
      paintBoard(painter, {portItem("G", "svc", "80", "T")}, options, BoardState::Up, {},
                 image == &with ? unusedLinesNote(2) : QString());
    }
    const int bar = stateBarWidth(layout);
    const QRect foot(bar, 400 - 50, width - bar, 50);
    EXPECT_EQ(lightPixels(without, foot), 0);
    EXPECT_GT(lightPixels(with, foot), 20);
    EXPECT_EQ(lightPixels(with, QRect(bar, 0, width - bar, 350)),
              lightPixels(without, QRect(bar, 0, width - bar, 350)))
        << "the note is not at the foot";
    // Wrapped, not cut off: the end of the text reaches no further than the
    // window's right edge, and the words all show (two lines in the side bar).
    if (layout == BoardLayout::SideBar) {
      int rowsWithText = 0;
      for (int y = foot.top(); y <= foot.bottom(); ++y)
        if (lightPixels(with, QRect(bar, y, width - bar, 1)) > 0) ++rowsWithText;
      EXPECT_GT(rowsWithText, 12) << "one line only: the note is cut off";
    }
  }
}

// A row's tooltip tells the whole story: group and title, the target with
// its password hidden, the whole reason, since when and for how long, the
// response times and each port.
TEST(QtBoardTest, RowToolTipTellsWhyAndSinceWhen) {
  const qint64 since = QDateTime(QDate(2026, 12, 13), QTime(14, 2, 11)).toMSecsSinceEpoch();
  const qint64 now = since + 12 * 60 * 1000 + 5000;

  WatchItem tcp = makeTcpItem("Mail", "IMAP", "mx.example", "143,993");
  tcp.status = "TF";
  tcp.message = "993 refused";
  tcp.portResults = {{"143", 143, true, ""}, {"993", 993, false, "refused"}};
  tcp.timing.totalMs = 0.42;
  tcp.timing.portMs = {0.42, 0.1};
  tcp.sinceMs = since;
  EXPECT_EQ(rowToolTipText(tcp, now).toStdString(),
            "Mail / IMAP\nmx.example ports 143,993\n993 refused\nDown since 14:02:11, 12 min\n"
            "Last response 0.4 ms\nPorts: 143 up 0.4 ms, 993 refused");

  WatchItem web = makeHttpAliveItem("Shop", "Payments API", "https://ops:S3cret@pay.example/alive");
  web.status = "F";
  web.message = "Database connection pool exhausted";
  web.timing = {230.4, 1.25, 229.0, {}};
  const std::string text = rowToolTipText(web, now).toStdString();
  EXPECT_EQ(text,
            "Shop / Payments API\nhttps://ops:***@pay.example/alive\nDatabase connection pool "
            "exhausted\nLast response 230 ms (connect 1.3 ms, first byte 229 ms)");

  WatchItem fresh = makeHttpAliveItem("G", "New", "http://h/");
  EXPECT_EQ(rowToolTipText(fresh, now).toStdString(), "G / New\nhttp://h/\nNot checked yet");

  const struct {
    qint64 ms;
    const char* text;
  } durations[] = {{-5, "0 s"},           {45'000, "45 s"},           {12 * 60'000, "12 min"},
                   {3 * 3600'000, "3 h"}, {185 * 60'000, "3 h 5 min"}, {52 * 3600'000, "2 d 4 h"}};
  for (const auto& d : durations) EXPECT_EQ(durationText(d.ms).toStdString(), d.text) << d.ms;
}

// Window fonts at their pixel sizes, in the desktop's sans-serif family
// (the family its general font resolves to), whichever face that is.
TEST(QtBoardTest, BoardFontsAreTheDesktopsSansSerifAtTheirPixelSize) {
  const QString desktopFamily =
      QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
  const struct {
    BoardLayout layout;
    int pixels;
  } cases[] = {{BoardLayout::Dashboard, 19}, {BoardLayout::SideBar, 11}, {BoardLayout::DockPanel, 11}};
  for (const auto& c : cases) {
    const QFontInfo info(boardFont(c.layout));
    EXPECT_EQ(info.pixelSize(), c.pixels);
    EXPECT_EQ(info.family(), desktopFamily);
  }
}

// Two points down and up again gives back the same pixel size, also where
// the pixel size is no whole number of points.
TEST(QtBoardTest, FontSizeStepsComeBackExactly) {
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
    QtCanvas canvas(painter);
    EXPECT_EQ(canvas.fontSize(), c.points);
    canvas.setFontSize(canvas.fontSize() - 2);
    EXPECT_EQ(painter.font().pixelSize(), c.smallerPixels);
    canvas.setFontSize(canvas.fontSize() + 2);
    EXPECT_EQ(painter.font().pixelSize(), c.pixels);
  }
}

}  // namespace

// A window's whole paints keep what they drew: a board painted after another
// looks, to the pixel, and reports, as the same board painted afresh,
// whatever changed between the two, and a paint of part of the board in
// between changes nothing.
TEST(QtBoardTest, KeptPaintsLookLikeFreshOnes) {
  const auto board = [] {
    std::vector<WatchItem> items;
    for (int i = 0; i < 30; ++i)
      items.push_back(portItem("Group " + std::to_string(i / 7), "Host " + std::to_string(i),
                               "22,80", i % 5 ? "TT" : "FT"));
    items.push_back(messageItem(ItemKind::HttpAlive, "Web", "Shop", "F", "refused"));
    items.push_back(sensorSourceItem("Web"));  // up: no row
    items.push_back(messageItem(ItemKind::HttpAlive, "Web", "Blog", "T", ""));
    return items;
  };
  using Change = std::function<void(std::vector<WatchItem>&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"nothing", [](auto&) {}},
      {"a port goes down", [](auto& v) { v[3].status = "TF"; }},
      {"a reason changes", [](auto& v) { v[30].message = "timed out after 2000 ms"; }},
      {"a row is acknowledged",
       [](auto& v) { v[30].ack = AckMark{AckScope::Item, "", "ann", 1, 0, "in repair"}; }},
      {"a title grows past its room",
       [](auto& v) { v[8].title = "A title far too long to stand in its column at all"; }},
      {"a row appears and moves those after it",
       [](auto& v) {
         v[31].status = "F";
         v[31].message = "refused";
       }},
      {"an item moves to another group", [](auto& v) { v[10].group = "Group 9"; }},
      {"an item is added", [](auto& v) { v.push_back(portItem("Web", "New", "443", "F")); }},
  };
  const QSize size(900, 500);
  BoardOptions options;
  options.layout = BoardLayout::Dashboard;
  options.width = size.width();
  options.height = size.height();
  options.boardTop = boardTopOf(BoardLayout::Dashboard);
  const auto paint = [&](const BoardSnapshotPtr& b, BoardPaintCache* cache, double scale,
                         BoardResult* result = nullptr, BoardRect area = {}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(boardFont(BoardLayout::Dashboard));
    BoardOptions o = options;
    o.area = area;
    const BoardResult r = cache ? paintBoard(painter, b, o, boardState(*b), *cache, {}, {}, scale)
                                : paintBoard(painter, b->items, o, boardState(*b), {}, {}, scale);
    if (result) *result = r;
    return image;
  };
  const auto sameResult = [](const BoardResult& a, const BoardResult& b) {
    if (a.anyDown != b.anyDown || a.anyAcknowledged != b.anyAcknowledged ||
        a.anyUnknown != b.anyUnknown || a.rows.size() != b.rows.size())
      return false;
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      const BoardRect &x = a.rows[i].rect, &y = b.rows[i].rect;
      if (a.rows[i].item != b.rows[i].item || x.left != y.left || x.top != y.top ||
          x.right != y.right || x.bottom != y.bottom)
        return false;
    }
    return true;
  };
  for (const double scale : {1.0, 1.5}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(std::string(name) + ", scale " + std::to_string(scale));
      const BoardSnapshotPtr before = makeBoardSnapshot(board(), 1);
      std::vector<WatchItem> items = board();
      change(items);
      const BoardSnapshotPtr after = makeBoardSnapshot(std::move(items), 1);
      BoardResult fresh, kept;
      const QImage expected = paint(after, nullptr, scale, &fresh);
      BoardPaintCache cache;
      // The board before, painted often enough to be kept.
      for (int i = 0; i < 3; ++i) paint(before, &cache, scale);
      ASSERT_TRUE(cache.memory.valid);
      // A part of the new board, drawn on its own, in between.
      paint(after, &cache, scale, nullptr, {0, 0, 300, 200});
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("whole paint " + std::to_string(i + 1) + " of the new board");
        EXPECT_TRUE(paint(after, &cache, scale, &kept) == expected);
        EXPECT_TRUE(sameResult(kept, fresh));
      }
      EXPECT_TRUE(cache.memory.valid) << "the new board is kept";
      EXPECT_TRUE(paint(before, &cache, scale) == paint(before, nullptr, scale)) << "and back";
    }
  }
}
