// The board's drawing rules, checked by what a recording canvas saw: which
// text, line and square was drawn where, in which colour and font size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "core/UnitLoadConfig.h"
#include "render/UnitRender.h"
#include "tests/render/BoardTestItems.h"
#include "tests/render/RecordingCanvas.h"

using namespace vxtest;

namespace {

constexpr int kH = 25;  // text height of the recording canvas
constexpr int kSize = 14;

// (text, x, y) of every text drawn, in order.
using TPlaced = std::tuple<std::string, int, int>;
std::vector<TPlaced> Placed(const std::vector<TDrawOp>& ops) {
  std::vector<TPlaced> out;
  for (const auto& op : ops)
    if (op.Kind == TDrawOp::Text) out.emplace_back(op.Str, op.X, op.Y);
  return out;
}

class RenderBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceList = std::make_unique<TServiceList>();
    BoardTop = 140;
    AnyDown = false;
    AppClosing = false;
    DisplayErrorsOnly = false;
    OptionAutoHide = false;
  }
  void TearDown() override {
    ServiceList.reset();
    AppClosing = false;
    DisplayErrorsOnly = false;
    OptionAutoHide = false;
  }

  static TRecordingCanvas Draw(TBoardLayout layout, TBoardWindow window = {0, 300, 2000},
                               int h = kH) {
    TRecordingCanvas canvas(h, kSize);
    RenderBoard(layout, window, canvas);
    return canvas;
  }
};

TEST_F(RenderBoardTest, NothingToDrawLeavesAnyDownClear) {
  struct Case {
    const char* name;
    bool list;
    std::vector<TServiceData> items;
  };
  const Case cases[] = {
      {"no list", false, {}},
      {"empty list", true, {}},
      {"only a definition", true, {DefinitionItem("G")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceList = c.list ? std::make_unique<TServiceList>() : nullptr;
    if (c.list) SetItems(c.items);
    AnyDown = true;
    TRecordingCanvas canvas(kH, kSize);
    RenderBoard(blDashboard, {0, 300, 2000}, canvas);
    EXPECT_TRUE(canvas.Ops.empty());
    EXPECT_FALSE(AnyDown);
    EXPECT_EQ(canvas.FontSize(), kSize);
  }
}

// Consecutive items of a group share a header, a group that comes back gets a
// new one, and a definition in between neither breaks a group nor takes a row.
TEST_F(RenderBoardTest, HeadersRulesAndRowsPerLayout) {
  SetItems({PortItem("A", "a1", "80", "T"), DefinitionItem("Z"), PortItem("A", "a2", "80", "T"),
            PortItem("B", "b1", "80", "T"), PortItem("A", "a3", "80", "T")});
  struct Case {
    const char* name;
    TBoardLayout layout;
    int left, x, ruleEnd;
    bool squares;
  };
  const Case cases[] = {
      {"dashboard", blDashboard, 0, 100, 100 + 10 * kH, true},
      {"side bar", blSideBar, 0, 2 * kH, 300 - 10, true},
      {"dock at the screen edge", blDockPanel, 99, 0, 300 - 10, false},
      {"dock away from the edge", blDockPanel, 100, kH, 300 - 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto canvas = Draw(c.layout, {c.left, 300, 2000});
    const int x = c.x;
    const std::vector<TPlaced> headersAndTitles = {
        {"A", x, 140},   {"a1 ", x, 169}, {"a2 ", x, 194}, {"B", x, 244},
        {"b1 ", x, 273}, {"A", x, 323},   {"a3 ", x, 352},
    };
    std::vector<TPlaced> drawn;
    for (const auto& op : canvas.OfKind(TDrawOp::Text))
      if (op.FontSize == kSize) {
        drawn.emplace_back(op.Str, op.X, op.Y);
        EXPECT_EQ(op.Colour, clWhite) << op.Str;
      }
    EXPECT_EQ(drawn, headersAndTitles);

    const auto lines = canvas.OfKind(TDrawOp::Line);
    ASSERT_EQ(lines.size(), 3u);
    const int ruleY[] = {167, 271, 350};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::tie(lines[i].X, lines[i].Y, lines[i].X2, lines[i].Y2),
                std::tie(x, ruleY[i], c.ruleEnd, ruleY[i]));
      EXPECT_EQ(lines[i].Colour, clWhite);
      EXPECT_EQ(lines[i].PenWidth, 1);
    }
    EXPECT_EQ(canvas.OfKind(TDrawOp::Fill).size(), c.squares ? 4u : 0u);
  }
}

// An empty group name never matches, so each such item gets its own header,
// and no blank row precedes a header while the current name is empty.
TEST_F(RenderBoardTest, EmptyGroupNamesEachGetAHeader) {
  SetItems({PortItem("", "e1", "", ""), PortItem("", "e2", "", ""), PortItem("X", "x1", "", "")});
  const auto canvas = Draw(blDashboard);
  const std::vector<TPlaced> expected = {{"", 100, 140},    {"e1 ", 100, 169}, {"", 100, 194},
                                         {"e2 ", 100, 223}, {"X", 100, 248},   {"x1 ", 100, 277}};
  EXPECT_EQ(Placed(canvas.Ops), expected);
  EXPECT_EQ(canvas.OfKind(TDrawOp::Line).size(), 3u);
}

// The worked examples: a 12-pixel square 33 to 21 pixels left of the title in
// the dashboard, a 6-pixel one at 9 to 15 in the side bar.
TEST_F(RenderBoardTest, StatusSquareGeometry) {
  SetItems({PortItem("G", "down", "80", "F"), PortItem("G", "up", "80", "T")});
  struct Case {
    TBoardLayout layout;
    int h;
    TRect first, second;
  };
  const Case cases[] = {
      {blDashboard, 25, {67, 169 + 6, 79, 169 + 18}, {67, 194 + 6, 79, 194 + 18}},
      {blSideBar, 13, {9, 157 + 3, 15, 157 + 9}, {9, 170 + 3, 15, 170 + 9}},
      {blDashboard, 12, {84, 156 + 3, 90, 156 + 9}, {84, 168 + 3, 90, 168 + 9}},  // 21.6 rounds up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    const auto canvas = Draw(c.layout, {0, 300, 2000}, c.h);
    const auto fills = canvas.OfKind(TDrawOp::Fill);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(std::tie(fills[0].X, fills[0].Y, fills[0].X2, fills[0].Y2),
              std::tie(c.first.Left, c.first.Top, c.first.Right, c.first.Bottom));
    EXPECT_EQ(std::tie(fills[1].X, fills[1].Y, fills[1].X2, fills[1].Y2),
              std::tie(c.second.Left, c.second.Top, c.second.Right, c.second.Bottom));
    EXPECT_EQ(fills[0].Colour, clRed);
    EXPECT_EQ(fills[1].Colour, clLime);
    EXPECT_TRUE(AnyDown);
  }
}

// Details: ports one after another in the smaller font, each in its own colour;
// messages, or "alive", coloured by a status of exactly "T".
TEST_F(RenderBoardTest, DetailsAndTheirColours) {
  struct Detail {
    std::string text;
    int dx;
    TColor colour;
  };
  struct Case {
    const char* name;
    TServiceData item;
    TColor square;
    std::vector<Detail> details;
    bool anyDown;
  };
  const int port = 3 * (kSize - 2);  // a two-digit port and its blank in the detail font
  const Case cases[] = {
      {"one port down",
       PortItem("G", "svc", "80,443", "TF"),
       clRed,
       {{"80 ", 0, clLime}, {"443 ", port, clRed}},
       true},
      {"empty field keeps its place",
       PortItem("G", "svc", "80,,443", "TTF"),
       clRed,
       {{"80 ", 0, clLime}, {"443 ", port, clRed}},
       true},
      {"status shorter than the ports",
       PortItem("G", "svc", "80,443", "T"),
       clLime,
       {{"80 ", 0, clLime}, {"443 ", port, clRed}},
       true},
      {"all ports up",
       PortItem("G", "svc", "22,80", "TT"),
       clLime,
       {{"22 ", 0, clLime}, {"80 ", port, clLime}},
       false},
      {"no ports", PortItem("G", "svc", "", ""), clLime, {}, false},
      {"alive, down",
       MessageItem(tstHttpAlive, "G", "svc", "F", ""),
       clRed,
       {{"alive", 0, clRed}},
       true},
      {"empty status: lime square, red message",
       MessageItem(tstHttpAlive, "G", "svc", "", ""),
       clLime,
       {{"alive", 0, clRed}},
       false},
      {"message, up",
       MessageItem(tstHttpAlive, "G", "svc", "T", "ready"),
       clLime,
       {{"ready", 0, clLime}},
       false},
      {"sensor with a lower-case t",
       MessageItem(tstImportStatusItem, "G", "svc", "t", "disk"),
       clRed,
       {{"disk", 0, clRed}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetItems({c.item});
    const auto canvas = Draw(blDashboard);
    const int px = 100 + 4 * kSize, py = 169 + 2;  // behind "svc "

    const auto fills = canvas.OfKind(TDrawOp::Fill);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].Colour, c.square);

    std::vector<TDrawOp> details;
    for (const auto& op : canvas.OfKind(TDrawOp::Text))
      if (op.FontSize == kSize - 2) details.push_back(op);
    ASSERT_EQ(details.size(), c.details.size());
    for (std::size_t i = 0; i < details.size(); ++i) {
      EXPECT_EQ(details[i].Str, c.details[i].text);
      EXPECT_EQ(details[i].X, px + c.details[i].dx) << details[i].Str;
      EXPECT_EQ(details[i].Y, py) << details[i].Str;
      EXPECT_EQ(details[i].Colour, c.details[i].colour) << details[i].Str;
    }
    EXPECT_EQ(AnyDown.load(), c.anyDown);
    EXPECT_EQ(canvas.FontSize(), kSize);  // put back after the details
  }
}

// With errors only, up items vanish with their rows (headers stay), except in
// the dock panel, where they keep their rows and titles and lose their details.
TEST_F(RenderBoardTest, ErrorsOnlyPerLayout) {
  SetItems({PortItem("G1", "up1", "80", "T"), MessageItem(tstHttpAlive, "G1", "down1", "F", "boom"),
            PortItem("G2", "up2", "22", "T")});
  DisplayErrorsOnly = true;
  struct Case {
    const char* name;
    TBoardLayout layout;
    std::vector<TPlaced> texts;
    std::size_t squares;
    bool anyDown;  // only squares and ports set it; the dock panel has no squares
  };
  const Case cases[] = {
      {"dashboard",
       blDashboard,
       {{"G1", 100, 140}, {"down1 ", 100, 169}, {"G2", 100, 219}, {"boom", 184, 171}},
       1,
       true},
      {"side bar",
       blSideBar,
       {{"G1", 50, 140}, {"down1 ", 50, 169}, {"G2", 50, 219}, {"boom", 134, 171}},
       1,
       true},
      {"dock",
       blDockPanel,
       {{"G1", 0, 140},
        {"up1 ", 0, 169},
        {"down1 ", 0, 194},
        {"G2", 0, 244},
        {"up2 ", 0, 273},
        {"boom", 84, 196}},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto canvas = Draw(c.layout);
    EXPECT_EQ(Placed(canvas.Ops), c.texts);
    EXPECT_EQ(canvas.OfKind(TDrawOp::Line).size(), 2u);
    EXPECT_EQ(canvas.OfKind(TDrawOp::Fill).size(), c.squares);
    EXPECT_EQ(AnyDown.load(), c.anyDown);
  }
}

// Auto-hide leaves headers and rules out of the side bar but keeps their space,
// so the rows stand level with the dock panel's; the dashboard ignores it.
TEST_F(RenderBoardTest, AutoHideKeepsTheRows) {
  SetItems({PortItem("G1", "a", "80", "T"), PortItem("G1", "b", "80", "F"),
            PortItem("G2", "c", "80", "T")});
  OptionAutoHide = true;
  const auto side = Draw(blSideBar);
  const auto dock = Draw(blDockPanel);
  const auto dash = Draw(blDashboard);

  EXPECT_TRUE(side.OfKind(TDrawOp::Line).empty());
  EXPECT_TRUE(side.TextsOf("G1").empty());
  EXPECT_TRUE(side.TextsOf("G2").empty());
  EXPECT_EQ(side.OfKind(TDrawOp::Fill).size(), 3u);
  for (const char* title : {"a ", "b ", "c "}) {
    ASSERT_EQ(side.TextsOf(title).size(), 1u) << title;
    ASSERT_EQ(dock.TextsOf(title).size(), 1u) << title;
    EXPECT_EQ(side.TextsOf(title)[0].Y, dock.TextsOf(title)[0].Y) << title;
  }
  EXPECT_EQ(dash.TextsOf("G2").size(), 1u);
  EXPECT_EQ(dash.OfKind(TDrawOp::Line).size(), 2u);
}

// Past Height - 100 the dashboard starts a new column 20 "W" widths further
// right at BoardTop; a group that continues there gets no new header, a group
// that opens there starts with its blank row.
TEST_F(RenderBoardTest, DashboardStartsNewColumns) {
  SetItems({PortItem("A", "a1", "", ""), PortItem("A", "a2", "", ""), PortItem("A", "a3", "", ""),
            PortItem("A", "a4", "", ""), PortItem("A", "a5", "", ""), PortItem("B", "b1", "", "")});
  // Height - 100 = 194: the row at y = 194 still fits, the next one does not.
  const auto canvas = Draw(blDashboard, {0, 1000, 294});
  const int col2 = 100 + 20 * kSize, col3 = col2 + 20 * kSize;
  const std::vector<TPlaced> expected = {
      {"A", 100, 140},    {"a1 ", 100, 169},  {"a2 ", 100, 194}, {"a3 ", col2, 140},
      {"a4 ", col2, 165}, {"a5 ", col2, 190}, {"B", col3, 165},  {"b1 ", col3, 194},
  };
  EXPECT_EQ(Placed(canvas.Ops), expected);
  const auto lines = canvas.OfKind(TDrawOp::Line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::tie(lines[1].X, lines[1].Y, lines[1].X2),
            std::make_tuple(col3, 192, col3 + 10 * kH));
}

TEST_F(RenderBoardTest, ClosingStopsTheDrawing) {
  SetItems({PortItem("G", "first", "80,443", "FF"), PortItem("G", "second", "80", "F"),
            PortItem("H", "third", "80", "F")});

  // Set before the call: one header and one row at most, no details.
  AppClosing = true;
  const auto before = Draw(blDashboard);
  ASSERT_EQ(before.Ops.size(), 4u);
  EXPECT_EQ(before.Ops[0].Str, "G");
  EXPECT_EQ(before.Ops[1].Kind, TDrawOp::Line);
  EXPECT_EQ(before.Ops[2].Kind, TDrawOp::Fill);
  EXPECT_EQ(before.Ops[3].Str, "first ");
  EXPECT_EQ(before.FontSize(), kSize);

  // Set while the details are drawn: it ends after that port, the font left smaller.
  AppClosing = false;
  TRecordingCanvas during(kH, kSize);
  during.OnText = [](const TDrawOp& op) {
    if (op.FontSize == kSize - 2) AppClosing = true;
  };
  RenderBoard(blDashboard, {0, 300, 2000}, during);
  std::size_t details = 0;
  for (const auto& op : during.OfKind(TDrawOp::Text)) details += op.FontSize == kSize - 2;
  EXPECT_EQ(details, 1u);
  EXPECT_EQ(during.TextsOf("third ").size(), 1u);  // the layout pass was complete
  EXPECT_EQ(during.FontSize(), kSize - 2);
}

// The board is drawn from a copy: the list's lock is free while the canvas is
// drawn on, and a change made meanwhile shows at the next call, not half-way.
TEST_F(RenderBoardTest, DrawsFromACopyWithoutHoldingTheLock) {
  SetItems({PortItem("G", "svc", "80", "T")});
  TService* item = ServiceList->Item(0);
  std::thread writer;
  std::atomic<bool> written{false};
  bool writtenWhileDrawing = false;

  TRecordingCanvas canvas(kH, kSize);
  canvas.OnText = [&](const TDrawOp&) {
    if (writer.joinable()) return;
    writer = std::thread([&] {
      ServiceList->SetStatus(*item, "F");
      written = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!written && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writtenWhileDrawing = written;
  };
  RenderBoard(blDashboard, {0, 300, 2000}, canvas);
  writer.join();

  EXPECT_TRUE(writtenWhileDrawing) << "the list stayed locked while drawing";
  ASSERT_EQ(canvas.TextsOf("80 ").size(), 1u);
  EXPECT_EQ(canvas.TextsOf("80 ")[0].Colour, clLime);  // as the square: the state at the start
  EXPECT_EQ(canvas.OfKind(TDrawOp::Fill)[0].Colour, clLime);
  EXPECT_FALSE(AnyDown);

  const auto next = Draw(blDashboard);
  EXPECT_EQ(next.TextsOf("80 ")[0].Colour, clRed);
  EXPECT_TRUE(AnyDown);
}

}  // namespace
