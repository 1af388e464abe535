// The board's drawing rules, checked by what a recording canvas saw: which
// text, line and square was drawn where, in which colour and font size.
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>
#include <vector>

#include "render/BoardRenderer.h"
#include "tests/render/BoardTestItems.h"
#include "tests/render/RecordingCanvas.h"

using namespace vxtest;
using namespace BoardColor;
using Kind = DrawOp::Kind;

namespace {

constexpr int kH = 25;  // text height of the recording canvas
constexpr int kSize = 14;

// (text, x, y) of every text drawn, in order.
using Placed = std::tuple<std::string, int, int>;
std::vector<Placed> placed(const std::vector<DrawOp>& ops) {
  std::vector<Placed> out;
  for (const auto& op : ops)
    if (op.kind == Kind::Text) out.emplace_back(op.text, op.x, op.y);
  return out;
}

BoardOptions boardOptions(BoardLayout layout, int left = 0, int width = 300, int height = 2000) {
  BoardOptions o;
  o.layout = layout;
  o.windowLeft = left;
  o.width = width;
  o.height = height;
  o.boardTop = 140;
  return o;
}

struct Drawing {
  RecordingCanvas canvas;
  BoardResult result;
};

Drawing draw(const std::vector<WatchItem>& items, const BoardOptions& o, int h = kH) {
  Drawing d{RecordingCanvas(h, kSize), {}};
  d.result = renderBoard(items, o, d.canvas);
  return d;
}

TEST(RenderBoardTest, NothingToDrawFindsNothingDown) {
  struct Case {
    const char* name;
    std::vector<WatchItem> items;
  };
  const Case cases[] = {
      {"empty list", {}},
      {"only a sensor source", {sensorSourceItem("G")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = draw(c.items, boardOptions(BoardLayout::Dashboard));
    EXPECT_TRUE(d.canvas.ops.empty());
    EXPECT_FALSE(d.result.anyDown);
    EXPECT_TRUE(d.result.complete);
    EXPECT_EQ(d.canvas.fontSize(), kSize);
  }
}

// Consecutive items of a group share a header, a group that comes back gets a
// new one, and a sensor source in between neither breaks a group nor takes a row.
TEST(RenderBoardTest, HeadersRulesAndRowsPerLayout) {
  const std::vector<WatchItem> items{portItem("A", "a1", "80", "T"), sensorSourceItem("Z"),
                                     portItem("A", "a2", "80", "T"), portItem("B", "b1", "80", "T"),
                                     portItem("A", "a3", "80", "T")};
  struct Case {
    const char* name;
    BoardLayout layout;
    int left, x, ruleEnd;
    bool squares;
  };
  const Case cases[] = {
      {"dashboard", BoardLayout::Dashboard, 0, 100, 100 + 10 * kH, true},
      {"side bar", BoardLayout::SideBar, 0, 2 * kH, 300 - 10, true},
      {"dock at the screen edge", BoardLayout::DockPanel, 99, 0, 300 - 10, false},
      {"dock away from the edge", BoardLayout::DockPanel, 100, kH, 300 - 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = draw(items, boardOptions(c.layout, c.left));
    const int x = c.x;
    const std::vector<Placed> headersAndTitles = {
        {"A", x, 140},   {"a1 ", x, 169}, {"a2 ", x, 194}, {"B", x, 244},
        {"b1 ", x, 273}, {"A", x, 323},   {"a3 ", x, 352},
    };
    std::vector<Placed> drawn;
    for (const auto& op : d.canvas.ofKind(Kind::Text))
      if (op.fontSize == kSize) {
        drawn.emplace_back(op.text, op.x, op.y);
        EXPECT_EQ(op.colour, kWhite) << op.text;
      }
    EXPECT_EQ(drawn, headersAndTitles);

    const auto lines = d.canvas.ofKind(Kind::Line);
    ASSERT_EQ(lines.size(), 3u);
    const int ruleY[] = {167, 271, 350};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::tie(lines[i].x, lines[i].y, lines[i].x2, lines[i].y2),
                std::tie(x, ruleY[i], c.ruleEnd, ruleY[i]));
      EXPECT_EQ(lines[i].colour, kWhite);
      EXPECT_EQ(lines[i].penWidth, 1);
    }
    EXPECT_EQ(d.canvas.ofKind(Kind::Fill).size(), c.squares ? 4u : 0u);
    EXPECT_TRUE(d.result.complete);
    EXPECT_FALSE(d.result.anyDown);
  }
}

// An empty group name never matches, so each such item gets its own header,
// and no blank row precedes a header while the current name is empty.
TEST(RenderBoardTest, EmptyGroupNamesEachGetAHeader) {
  const auto d =
      draw({portItem("", "e1", "", ""), portItem("", "e2", "", ""), portItem("X", "x1", "", "")},
           boardOptions(BoardLayout::Dashboard));
  const std::vector<Placed> expected = {{"", 100, 140},    {"e1 ", 100, 169}, {"", 100, 194},
                                        {"e2 ", 100, 223}, {"X", 100, 248},   {"x1 ", 100, 277}};
  EXPECT_EQ(placed(d.canvas.ops), expected);
  EXPECT_EQ(d.canvas.ofKind(Kind::Line).size(), 3u);
}

// The worked examples: a 12-pixel square 33 to 21 pixels left of the title in
// the dashboard, a 6-pixel one at 9 to 15 in the side bar.
TEST(RenderBoardTest, StatusSquareGeometry) {
  const std::vector<WatchItem> items{portItem("G", "down", "80", "F"),
                                     portItem("G", "up", "80", "T")};
  struct Case {
    BoardLayout layout;
    int h;
    BoardRect first, second;
  };
  const Case cases[] = {
      {BoardLayout::Dashboard, 25, {67, 169 + 6, 79, 169 + 18}, {67, 194 + 6, 79, 194 + 18}},
      {BoardLayout::SideBar, 13, {9, 157 + 3, 15, 157 + 9}, {9, 170 + 3, 15, 170 + 9}},
      // 21.6 rounds up
      {BoardLayout::Dashboard, 12, {84, 156 + 3, 90, 156 + 9}, {84, 168 + 3, 90, 168 + 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    const auto d = draw(items, boardOptions(c.layout), c.h);
    const auto fills = d.canvas.ofKind(Kind::Fill);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(std::tie(fills[0].x, fills[0].y, fills[0].x2, fills[0].y2),
              std::tie(c.first.left, c.first.top, c.first.right, c.first.bottom));
    EXPECT_EQ(std::tie(fills[1].x, fills[1].y, fills[1].x2, fills[1].y2),
              std::tie(c.second.left, c.second.top, c.second.right, c.second.bottom));
    EXPECT_EQ(fills[0].colour, kRed);
    EXPECT_EQ(fills[1].colour, kLime);
    EXPECT_TRUE(d.result.anyDown);
  }
}

// Details: ports one after another in the smaller font, each in its own colour;
// messages, or "alive", coloured by the item's state. The square follows
// itemState, the rule the text and JSON reports use too: lime up, red down,
// grey not checked yet.
TEST(RenderBoardTest, DetailsAndTheirColours) {
  struct Detail {
    std::string text;
    int dx;
    Rgb colour;
  };
  struct Case {
    const char* name;
    WatchItem item;
    Rgb square;
    std::vector<Detail> details;
    bool anyDown;
  };
  const int port = 3 * (kSize - 2);  // a two-digit port and its blank in the detail font
  const Case cases[] = {
      {"one port down",
       portItem("G", "svc", "80,443", "TF"),
       kRed,
       {{"80 ", 0, kLime}, {"443 ", port, kRedText}},
       true},
      {"empty field keeps its place",
       portItem("G", "svc", "80,,443", "TTF"),
       kRed,
       {{"80 ", 0, kLime}, {"443 ", port, kRedText}},
       true},
      {"status shorter than the ports: down, its square too",
       portItem("G", "svc", "80,443", "T"),
       kRed,
       {{"80 ", 0, kLime}, {"443 ", port, kRedText}},
       true},
      {"all ports up",
       portItem("G", "svc", "22,80", "TT"),
       kLime,
       {{"22 ", 0, kLime}, {"80 ", port, kLime}},
       false},
      {"no ports, no status: not checked", portItem("G", "svc", "", ""), kGrey, {}, false},
      {"not checked yet: grey, ports too",
       portItem("G", "svc", "80,443", "?T"),
       kGrey,
       {{"80 ", 0, kGreyText}, {"443 ", port, kLime}},
       false},
      {"a port that cannot be probed: its reason after the ports",
       [] {
         WatchItem i = portItem("G", "svc", "80", "F");
         i.message = "bad";
         return i;
       }(),
       kRed,
       {{"80 ", 0, kRedText}, {"bad", port, kRedText}},
       true},
      {"alive, down",
       messageItem(ItemKind::HttpAlive, "G", "svc", "F", ""),
       kRed,
       {{"alive", 0, kRedText}},
       true},
      {"empty status: not checked",
       messageItem(ItemKind::HttpAlive, "G", "svc", "", ""),
       kGrey,
       {{"alive", 0, kGreyText}},
       false},
      {"not checked yet",
       messageItem(ItemKind::HttpAlive, "G", "svc", "?", ""),
       kGrey,
       {{"alive", 0, kGreyText}},
       false},
      {"message, up",
       messageItem(ItemKind::HttpAlive, "G", "svc", "T", "ready"),
       kLime,
       {{"ready", 0, kLime}},
       false},
      {"sensor with a lower-case t",
       messageItem(ItemKind::Sensor, "G", "svc", "t", "disk"),
       kRed,
       {{"disk", 0, kRedText}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = draw({c.item}, boardOptions(BoardLayout::Dashboard));
    const int px = 100 + 4 * kSize, py = 169 + 2;  // behind "svc "

    const auto fills = d.canvas.ofKind(Kind::Fill);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].colour, c.square);
    EXPECT_EQ(c.square == kRed, isItemDown(c.item));
    EXPECT_EQ(c.square == kGrey, itemState(c.item) == ItemState::Unknown);

    std::vector<DrawOp> details;
    for (const auto& op : d.canvas.ofKind(Kind::Text))
      if (op.fontSize == kSize - 2) details.push_back(op);
    ASSERT_EQ(details.size(), c.details.size());
    for (std::size_t i = 0; i < details.size(); ++i) {
      EXPECT_EQ(details[i].text, c.details[i].text);
      EXPECT_EQ(details[i].x, px + c.details[i].dx) << details[i].text;
      EXPECT_EQ(details[i].y, py) << details[i].text;
      EXPECT_EQ(details[i].colour, c.details[i].colour) << details[i].text;
    }
    EXPECT_EQ(d.result.anyDown, c.anyDown);
    EXPECT_TRUE(d.result.complete);
    EXPECT_EQ(d.canvas.fontSize(), kSize);  // put back after the details
  }
}

// An acknowledged row: a hollow amber square, its down ports and its reason
// amber after "ack: " (or "silenced: "); it is not "anything down". A port
// acknowledged alone leaves the other down port red and the row down.
TEST(RenderBoardTest, AcknowledgedRowsAreAmberHollowAndMarked) {
  const auto acked = [](WatchItem i, AckScope scope) {
    i.ack = AckMark{scope, "", "ann", 1, 0, ""};
    for (PortResult& r : i.portResults) r.acknowledged = !r.up;
    return i;
  };
  WatchItem tcp = portItem("G", "svc", "80,443", "TF");
  tcp.portResults = {{"80", 80, true, "", false}, {"443", 443, false, "refused", false}};
  tcp.message = "443 refused";
  WatchItem twoDown = portItem("G", "svc", "80,443", "FF");
  twoDown.portResults = {{"80", 80, false, "refused", true}, {"443", 443, false, "refused", false}};
  twoDown.message = "80, 443 refused";
  struct Case {
    const char* name;
    WatchItem item;
    Rgb square;
    bool hollow;
    std::vector<std::pair<std::string, Rgb>> details;
    bool anyDown, anyAcknowledged;
  };
  const Case cases[] = {
      {"alive acknowledged",
       acked(messageItem(ItemKind::HttpAlive, "G", "svc", "F", "HTTP 500"), AckScope::Item),
       kAmber, true, {{"ack: HTTP 500", kAmber}}, false, true},
      {"ports under a silence",
       acked(tcp, AckScope::Group),
       kAmber, true, {{"80 ", kLime}, {"443 ", kAmber}, {"silenced: 443 refused", kAmber}}, false, true},
      {"one port of two acknowledged",
       twoDown,
       kRed, false, {{"80 ", kAmber}, {"443 ", kRedText}, {"80, 443 refused", kRedText}}, true, true},
      {"a mark on an item that is up again is not drawn",
       acked(portItem("G", "svc", "80", "T"), AckScope::Item),
       kLime, false, {{"80 ", kLime}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = draw({c.item}, boardOptions(BoardLayout::SideBar, 0, 1200));
    const auto fills = d.canvas.ofKind(Kind::Fill);
    ASSERT_EQ(fills.size(), c.hollow ? 2u : 1u);
    EXPECT_EQ(fills[0].colour, c.square);
    if (c.hollow) {
      EXPECT_EQ(fills[1].colour, kBlack);
    }
    std::vector<std::pair<std::string, Rgb>> details;
    for (const auto& op : d.canvas.ofKind(Kind::Text))
      if (op.fontSize == kSize - 2) details.emplace_back(op.text, op.colour);
    EXPECT_EQ(details, c.details);
    EXPECT_EQ(d.result.anyDown, c.anyDown);
    EXPECT_EQ(d.result.anyAcknowledged, c.anyAcknowledged);
  }
}

// With errors only, up items vanish with their rows (headers stay), except in
// the dock panel, where they keep their rows and titles and lose their details.
TEST(RenderBoardTest, ErrorsOnlyPerLayout) {
  const std::vector<WatchItem> items{portItem("G1", "up1", "80", "T"),
                                     messageItem(ItemKind::HttpAlive, "G1", "down1", "F", "boom"),
                                     portItem("G2", "up2", "22", "T")};
  struct Case {
    const char* name;
    BoardLayout layout;
    std::vector<Placed> texts;
    std::size_t squares;
    bool anyDown;
  };
  const Case cases[] = {
      {"dashboard",
       BoardLayout::Dashboard,
       {{"G1", 100, 140}, {"down1 ", 100, 169}, {"G2", 100, 219}, {"boom", 184, 171}},
       1,
       true},
      {"side bar",
       BoardLayout::SideBar,
       {{"G1", 50, 140}, {"down1 ", 50, 169}, {"G2", 50, 219}, {"boom", 134, 171}},
       1,
       true},
      {"dock",
       BoardLayout::DockPanel,
       {{"G1", 0, 140},
        {"up1 ", 0, 169},
        {"down1 ", 0, 194},
        {"G2", 0, 244},
        {"up2 ", 0, 273},
        {"boom", 84, 196}},
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardOptions o = boardOptions(c.layout);
    o.errorsOnly = true;
    const auto d = draw(items, o);
    EXPECT_EQ(placed(d.canvas.ops), c.texts);
    EXPECT_EQ(d.canvas.ofKind(Kind::Line).size(), 2u);
    EXPECT_EQ(d.canvas.ofKind(Kind::Fill).size(), c.squares);
    EXPECT_EQ(d.result.anyDown, c.anyDown);
  }
}

// A sensor source is drawn only while it stands for its sensors: its fetch
// failed and it has none. Then it is one down row under its URL, with the reason.
TEST(RenderBoardTest, ADeadSensorSourceIsOneDownRow) {
  // Short URLs: a column of the dashboard holds 20 characters' widths.
  WatchItem dead = makeSensorSource("G", "http://h/s");
  dead.status = "F";
  dead.message = "no JS";
  WatchItem fine = makeSensorSource("G", "http://h/s");
  fine.status = "T";
  const auto d = draw({fine, dead}, boardOptions(BoardLayout::Dashboard, 0, 1000));
  const auto fills = d.canvas.ofKind(Kind::Fill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].colour, kRed);
  EXPECT_TRUE(d.result.anyDown);
  std::vector<std::string> texts;
  for (const auto& op : d.canvas.ofKind(Kind::Text)) texts.push_back(op.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"G", dead.target + " ", "no JS"}));
  // A password in its URL is shown as "***".
  dead.target = "http://m:S3cretPw@h/s";
  const auto hidden = draw({dead}, boardOptions(BoardLayout::Dashboard, 0, 1000));
  EXPECT_EQ(hidden.canvas.textsOf("http://m:***@h/s ").size(), 1u);
}

// Texts longer than their room end in an ellipsis within it, cut at a
// character (never inside a UTF-8 sequence); texts that fit stay whole. Each
// drawn row is recorded with its rectangle, and a point finds its row.
TEST(RenderBoardTest, LongTextsEndInAnEllipsisAndRowsAreRecorded) {
  const std::string ellipsis = "\xE2\x80\xA6";
  WatchItem pool = makeHttpAliveItem("G", "Db", "http://h/");
  pool.status = "F";
  pool.message = "Database connection pool exhausted";
  WatchItem accents = makeHttpAliveItem("G", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                             "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                                        "http://h/");
  accents.status = "T";
  const WatchItem shortOne = portItem("G", "Mail", "25", "T");
  // 192 pixels, 14 per byte: the room after the side bar's indent is short.
  const auto d = draw({pool, accents, shortOne}, boardOptions(BoardLayout::SideBar, 0, 192));
  int elided = 0;
  for (const auto& op : d.canvas.ofKind(Kind::Text)) {
    SCOPED_TRACE(op.text);
    // A title is followed by a space, which may stand past the edge.
    std::string text = op.text;
    if (!text.empty() && text.back() == ' ') text.pop_back();
    const int width = static_cast<int>(text.size()) * op.fontSize;
    EXPECT_LE(op.x + width, 192) << "a text runs past the window";
    if (text.find(ellipsis) != std::string::npos) {
      ++elided;
      EXPECT_EQ(text.size() - text.find(ellipsis), ellipsis.size()) << "the ellipsis ends it";
      // Cut at a character: what comes before the ellipsis is whole UTF-8.
      const std::string before = text.substr(0, text.find(ellipsis));
      EXPECT_TRUE(before.empty() || (static_cast<unsigned char>(before.back()) & 0xC0) != 0xC0);
    }
  }
  EXPECT_GE(elided, 2) << "the long reason and the long title";
  EXPECT_EQ(d.canvas.textsOf("Mail ").size(), 1u);

  ASSERT_EQ(d.result.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const BoardRow& row = d.result.rows[i];
    EXPECT_EQ(row.item, i);
    EXPECT_LT(row.rect.left, row.rect.right);
    EXPECT_EQ(row.rect.bottom - row.rect.top, kH);
    const BoardRow* found = rowAt(d.result.rows, row.rect.left + 1, row.rect.top + 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->item, i);
  }
  EXPECT_EQ(rowAt(d.result.rows, 5, 5), nullptr) << "above the board";
}

// Auto-hide leaves headers and rules out of the side bar but keeps their space,
// so the rows stand level with the dock panel's; the dashboard ignores it.
TEST(RenderBoardTest, AutoHideKeepsTheRows) {
  const std::vector<WatchItem> items{portItem("G1", "a", "80", "T"), portItem("G1", "b", "80", "F"),
                                     portItem("G2", "c", "80", "T")};
  auto autoHide = [](BoardLayout layout) {
    BoardOptions o = boardOptions(layout);
    o.autoHide = true;
    return o;
  };
  const auto side = draw(items, autoHide(BoardLayout::SideBar)).canvas;
  const auto dock = draw(items, autoHide(BoardLayout::DockPanel)).canvas;
  const auto dash = draw(items, autoHide(BoardLayout::Dashboard)).canvas;

  EXPECT_TRUE(side.ofKind(Kind::Line).empty());
  EXPECT_TRUE(side.textsOf("G1").empty());
  EXPECT_TRUE(side.textsOf("G2").empty());
  EXPECT_EQ(side.ofKind(Kind::Fill).size(), 3u);
  for (const char* title : {"a ", "b ", "c "}) {
    ASSERT_EQ(side.textsOf(title).size(), 1u) << title;
    ASSERT_EQ(dock.textsOf(title).size(), 1u) << title;
    EXPECT_EQ(side.textsOf(title)[0].y, dock.textsOf(title)[0].y) << title;
  }
  EXPECT_EQ(dash.textsOf("G2").size(), 1u);
  EXPECT_EQ(dash.ofKind(Kind::Line).size(), 2u);
}

// Past height - 100 the dashboard starts a new column 20 "W" widths further
// right at the board top; a group that continues there gets no new header, a
// group that opens there starts with its blank row.
TEST(RenderBoardTest, DashboardStartsNewColumns) {
  const std::vector<WatchItem> items{portItem("A", "a1", "", ""), portItem("A", "a2", "", ""),
                                     portItem("A", "a3", "", ""), portItem("A", "a4", "", ""),
                                     portItem("A", "a5", "", ""), portItem("B", "b1", "", "")};
  // height - 100 = 194: the row at y = 194 still fits, the next one does not.
  const auto d = draw(items, boardOptions(BoardLayout::Dashboard, 0, 1000, 294));
  const int col2 = 100 + 20 * kSize, col3 = col2 + 20 * kSize;
  const std::vector<Placed> expected = {
      {"A", 100, 140},    {"a1 ", 100, 169},  {"a2 ", 100, 194}, {"a3 ", col2, 140},
      {"a4 ", col2, 165}, {"a5 ", col2, 190}, {"B", col3, 165},  {"b1 ", col3, 194},
  };
  EXPECT_EQ(placed(d.canvas.ops), expected);
  const auto lines = d.canvas.ofKind(Kind::Line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::tie(lines[1].x, lines[1].y, lines[1].x2),
            std::make_tuple(col3, 192, col3 + 10 * kH));
  // A column's rows end before the next column's squares begin.
  for (const BoardRow& a : d.result.rows)
    for (const BoardRow& b : d.result.rows) {
      if (&a == &b) continue;
      EXPECT_FALSE(a.rect.left < b.rect.right && b.rect.left < a.rect.right &&
                   a.rect.top < b.rect.bottom && b.rect.top < a.rect.bottom)
          << a.item << " overlaps " << b.item;
    }
}

// Dashboard columns past the window's right edge draw nothing, but their
// rows are placed as in a wider window and their ports still raise the flags.
TEST(RenderBoardTest, ColumnsPastTheRightEdgeAreCountedNotDrawn) {
  WatchItem portAcked = portItem("B", "x", "80,443", "TF");
  portAcked.portResults = {{"80", 80, true, "", false}, {"443", 443, false, "refused", true}};
  struct Case {
    const char* name;
    WatchItem third;  // the one item of the third column
    bool anyDown, anyAcknowledged, anyUnknown;
  };
  const Case cases[] = {
      {"up", portItem("B", "x", "80", "T"), false, false, false},
      {"down", portItem("B", "x", "80", "F"), true, false, false},
      {"a port not checked yet", portItem("B", "x", "80,81", "T?"), false, false, true},
      {"a port acknowledged", portAcked, true, true, false},
  };
  const int col2 = 100 + 20 * kSize, col3 = col2 + 20 * kSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows per column (height - 100 = 194).
    const std::vector<WatchItem> items{portItem("A", "a1", "80", "T"),
                                       portItem("A", "a2", "80", "T"),
                                       portItem("A", "a3", "80", "T"),
                                       portItem("B", "b1", "22,25", "TT"), c.third};
    const auto wide = draw(items, boardOptions(BoardLayout::Dashboard, 0, 2000, 294));
    ASSERT_EQ(wide.result.rows.size(), 5u);
    ASSERT_EQ(wide.result.rows[4].rect.left, col3 + wide.result.rows[0].rect.left - 100);
    // The second column's squares reach into the window, so it is drawn (the
    // window cuts it); the third begins past the edge.
    const int width = wide.result.rows[2].rect.left + 3;
    const auto d = draw(items, boardOptions(BoardLayout::Dashboard, 0, width, 294));

    std::vector<std::string> texts;
    for (const auto& [text, x, y] : placed(d.canvas.ops)) texts.push_back(text);
    // The second column's titles have no room left in the window.
    EXPECT_EQ(texts, (std::vector<std::string>{"A", "a1 ", "a2 ", " ", " ", "80 ", "80 ", "80 ",
                                               "22 ", "25 "}));
    for (const auto& op : d.canvas.ops) EXPECT_LT(op.x, col3) << static_cast<int>(op.kind);
    ASSERT_EQ(d.result.rows.size(), wide.result.rows.size());
    for (std::size_t i = 0; i < d.result.rows.size(); ++i) {
      EXPECT_EQ(d.result.rows[i].item, wide.result.rows[i].item);
      EXPECT_EQ(std::tie(d.result.rows[i].rect.left, d.result.rows[i].rect.top),
                std::tie(wide.result.rows[i].rect.left, wide.result.rows[i].rect.top));
    }
    EXPECT_EQ(std::tie(d.result.anyDown, d.result.anyAcknowledged, d.result.anyUnknown),
              std::tie(c.anyDown, c.anyAcknowledged, c.anyUnknown));
    EXPECT_EQ(std::tie(d.result.anyDown, d.result.anyAcknowledged, d.result.anyUnknown),
              std::tie(wide.result.anyDown, wide.result.anyAcknowledged, wide.result.anyUnknown));
  }
}

// A paint limited to an area (the rows that changed) draws only what reaches
// into it, and still gives every row and flag of the whole board.
TEST(RenderBoardTest, AnAreaDrawsOnlyItsRowsAndKeepsTheWholeResult) {
  const std::vector<WatchItem> items{portItem("A", "a1", "80", "T"), portItem("A", "a2", "80", "F"),
                                     portItem("A", "a3", "80", "?"), portItem("B", "b1", "22", "T")};
  for (const BoardLayout layout : {BoardLayout::Dashboard, BoardLayout::SideBar}) {
    BoardOptions o = boardOptions(layout, 0, 1000);
    const Drawing whole = draw(items, o);
    ASSERT_EQ(whole.result.rows.size(), 4u);
    const BoardRect second = whole.result.rows[1].rect;
    struct Case {
      BoardRect area;
      std::vector<std::string> texts;
    };
    // A row counts as reaching half a row further down (its details' font may
    // hang below it) and two pixels further up.
    const Case cases[] = {
        {{second.left, second.top + kH / 2 + 1, second.right, second.bottom - 2}, {"a2 ", "80 "}},
        {{second.left, second.top - 1, second.right, second.top + 1}, {"a1 ", "a2 ", "80 ", "80 "}},
        {{0, 0, 10, 10}, {}},  // nothing there
    };
    for (const Case& c : cases) {
      o.area = c.area;
      const Drawing part = draw(items, o);
      std::vector<std::string> texts;
      for (const auto& [text, x, y] : placed(part.canvas.ops)) texts.push_back(text);
      EXPECT_EQ(texts, c.texts) << static_cast<int>(layout) << " " << c.area.top;
      ASSERT_EQ(part.result.rows.size(), whole.result.rows.size());
      for (std::size_t i = 0; i < part.result.rows.size(); ++i) {
        EXPECT_EQ(part.result.rows[i].item, whole.result.rows[i].item);
        EXPECT_EQ(std::tie(part.result.rows[i].rect.left, part.result.rows[i].rect.top,
                           part.result.rows[i].rect.right, part.result.rows[i].rect.bottom),
                  std::tie(whole.result.rows[i].rect.left, whole.result.rows[i].rect.top,
                           whole.result.rows[i].rect.right, whole.result.rows[i].rect.bottom));
      }
      EXPECT_TRUE(part.result.anyDown && part.result.anyUnknown) << "flags of rows not drawn";
    }
  }
}

TEST(RenderBoardTest, ClosingStopsTheDrawing) {
  const std::vector<WatchItem> items{portItem("G", "first", "80,443", "FF"),
                                     portItem("G", "second", "80", "F"),
                                     portItem("H", "third", "80", "F")};
  std::atomic<bool> closing{true};
  BoardOptions o = boardOptions(BoardLayout::Dashboard);
  o.closing = &closing;

  // Set before the call: one header and one row at most, no details.
  const auto before = draw(items, o);
  ASSERT_EQ(before.canvas.ops.size(), 4u);
  EXPECT_EQ(before.canvas.ops[0].text, "G");
  EXPECT_EQ(before.canvas.ops[1].kind, Kind::Line);
  EXPECT_EQ(before.canvas.ops[2].kind, Kind::Fill);
  EXPECT_EQ(before.canvas.ops[3].text, "first ");
  EXPECT_EQ(before.canvas.fontSize(), kSize);
  EXPECT_FALSE(before.result.complete);

  // Set while the details are drawn: it ends after that port, the font left smaller.
  closing = false;
  RecordingCanvas during(kH, kSize);
  during.onText = [&](const DrawOp& op) {
    if (op.fontSize == kSize - 2) closing = true;
  };
  const BoardResult result = renderBoard(items, o, during);
  std::size_t details = 0;
  for (const auto& op : during.ofKind(Kind::Text)) details += op.fontSize == kSize - 2;
  EXPECT_EQ(details, 1u);
  EXPECT_EQ(during.textsOf("third ").size(), 1u);  // the layout pass was complete
  EXPECT_EQ(during.fontSize(), kSize - 2);
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.anyDown);
}

}  // namespace
