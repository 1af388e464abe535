// Docking geometry as a pure function of the monitors, the reservations of
// the window manager's clients in mapping order, the edge and the widths;
// multi-monitor layouts live only here, since the X server of the window
// tests has one monitor.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sidebar/DockGeometry.h"

static void PrintTo(const Strut& s, std::ostream* os) {
  *os << "{";
  for (auto v : s.partialValues()) *os << v << " ";
  *os << "}";
}

namespace {

Strut leftStrut(int width, int startY, int endY) {
  Strut s;
  s.left = width;
  s.leftStartY = startY;
  s.leftEndY = endY;
  return s;
}

Strut rightStrut(int width, int startY, int endY) {
  Strut s;
  s.right = width;
  s.rightStartY = startY;
  s.rightEndY = endY;
  return s;
}

Strut topStrut(int height, int startX, int endX) {
  Strut s;
  s.top = height;
  s.topStartX = startX;
  s.topEndX = endX;
  return s;
}

Strut bottomStrut(int height, int startX, int endX) {
  Strut s;
  s.bottom = height;
  s.bottomStartX = startX;
  s.bottomEndX = endX;
  return s;
}

const QRect kSingle(0, 0, 1280, 800);
// A wide monitor on the left, and a shorter one on its right.
const QRect kWide(0, 0, 1920, 1080);
const QRect kShortRight(1920, 0, 1280, 1024);
// The same shorter monitor standing lower, aligned to the wide one's bottom.
const QRect kShortRightLow(1920, 56, 1280, 1024);
const QSize kPairRoot(3200, 1080);

struct PlacementCase {
  std::string name;
  std::vector<QRect> monitors;
  int primary;
  QSize root;
  std::vector<Strut> others;
  DockEdge edge;
  int windowWidth;
  int reservedWidth;
  QRect window;
  Strut strut;
};

class DockPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(DockPlacementTest, WindowAndReservation) {
  const PlacementCase& c = GetParam();
  DockRequest request;
  request.monitors = c.monitors;
  request.primary = c.primary;
  request.root = c.root;
  // The panels were there before the bar, whose window is not listed yet.
  for (std::size_t i = 0; i < c.others.size(); ++i)
    request.clients.push_back({static_cast<std::uint32_t>(i + 1), c.others[i]});
  request.ownWindow = 100;
  request.edge = c.edge;
  request.windowWidth = c.windowWidth;
  request.reservedWidth = c.reservedWidth;
  const DockPlacement p = computeDockPlacement(request);
  EXPECT_EQ(p.window, c.window);
  EXPECT_EQ(p.strut, c.strut);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DockPlacementTest,
    ::testing::Values(PlacementCase{"SingleLeft",
                                    {kSingle},
                                    0,
                                    {1280, 800},
                                    {},
                                    DockEdge::Left,
                                    192,
                                    192,
                                    QRect(0, 0, 192, 800),
                                    leftStrut(192, 0, 799)},
                      PlacementCase{"SingleRight",
                                    {kSingle},
                                    0,
                                    {1280, 800},
                                    {},
                                    DockEdge::Right,
                                    192,
                                    192,
                                    QRect(1088, 0, 192, 800),
                                    rightStrut(192, 0, 799)},
                      // Before the first re-dock the window is the strip but the docked
                      // width is still the configured one.
                      PlacementCase{"StripReservingMore",
                                    {kSingle},
                                    0,
                                    {1280, 800},
                                    {},
                                    DockEdge::Left,
                                    19,
                                    192,
                                    QRect(0, 0, 19, 800),
                                    leftStrut(192, 0, 799)},
                      PlacementCase{"NothingReserved",
                                    {kSingle},
                                    0,
                                    {1280, 800},
                                    {},
                                    DockEdge::Right,
                                    19,
                                    0,
                                    QRect(1261, 0, 19, 800),
                                    Strut{}},
                      // Primary monitor not the leftmost: the left strut is counted from
                      // the root window's left edge and limited to the monitor's rows.
                      PlacementCase{"PrimaryNotLeftmostLeft",
                                    {kWide, kShortRight},
                                    1,
                                    kPairRoot,
                                    {},
                                    DockEdge::Left,
                                    192,
                                    192,
                                    QRect(1920, 0, 192, 1024),
                                    leftStrut(2112, 0, 1023)},
                      PlacementCase{"PrimaryNotLeftmostRight",
                                    {kWide, kShortRight},
                                    1,
                                    kPairRoot,
                                    {},
                                    DockEdge::Right,
                                    192,
                                    192,
                                    QRect(3008, 0, 192, 1024),
                                    rightStrut(192, 0, 1023)},
                      PlacementCase{"PrimaryLowerMonitor",
                                    {kWide, kShortRightLow},
                                    1,
                                    kPairRoot,
                                    {},
                                    DockEdge::Left,
                                    100,
                                    100,
                                    QRect(1920, 56, 100, 1024),
                                    leftStrut(2020, 56, 1079)},
                      // Primary on the left, shorter than the root: the right strut spans
                      // the other monitor to reach the root window's right edge.
                      PlacementCase{"PrimaryShorterOnLeftRight",
                                    {kShortRight.translated(-1920, 0), kWide.translated(1280, 0)},
                                    0,
                                    kPairRoot,
                                    {},
                                    DockEdge::Right,
                                    192,
                                    192,
                                    QRect(1088, 0, 192, 1024),
                                    rightStrut(2112, 0, 1023)},
                      PlacementCase{"PrimaryOutOfRangeMeansFirst",
                                    {kSingle},
                                    5,
                                    {1280, 800},
                                    {},
                                    DockEdge::Left,
                                    192,
                                    192,
                                    QRect(0, 0, 192, 800),
                                    leftStrut(192, 0, 799)},
                      PlacementCase{"NoMonitorsMeansRoot",
                                    {},
                                    0,
                                    {1024, 768},
                                    {},
                                    DockEdge::Right,
                                    100,
                                    100,
                                    QRect(924, 0, 100, 768),
                                    rightStrut(100, 0, 767)}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    OtherPanels, DockPlacementTest,
    ::testing::Values(
        // A task bar at the bottom shortens the window, not the reservation.
        PlacementCase{"TaskBarBelow",
                      {kSingle},
                      0,
                      {1280, 800},
                      {bottomStrut(30, 0, 1279)},
                      DockEdge::Left,
                      192,
                      192,
                      QRect(0, 0, 192, 770),
                      leftStrut(192, 0, 799)},
        PlacementCase{"TopBarAndTaskBar",
                      {kSingle},
                      0,
                      {1280, 800},
                      {topStrut(24, 0, 1279), bottomStrut(30, 0, 1279)},
                      DockEdge::Right,
                      192,
                      192,
                      QRect(1088, 24, 192, 746),
                      rightStrut(192, 0, 799)},
        // A panel already on the same edge: the bar stands beside it.
        PlacementCase{"PanelOnSameEdge",
                      {kSingle},
                      0,
                      {1280, 800},
                      {leftStrut(48, 0, 799)},
                      DockEdge::Left,
                      192,
                      192,
                      QRect(48, 0, 192, 800),
                      leftStrut(240, 0, 799)},
        PlacementCase{"PanelOnSameRightEdgePart",
                      {kSingle},
                      0,
                      {1280, 800},
                      {rightStrut(40, 200, 400)},
                      DockEdge::Right,
                      192,
                      192,
                      QRect(1048, 0, 192, 800),
                      rightStrut(232, 0, 799)},
        PlacementCase{"PanelOnOtherEdge",
                      {kSingle},
                      0,
                      {1280, 800},
                      {leftStrut(48, 0, 799)},
                      DockEdge::Right,
                      192,
                      192,
                      QRect(1088, 0, 192, 800),
                      rightStrut(192, 0, 799)},
        // The bottom panel of the shorter primary: counted from the root's
        // bottom, 56 more than its height.
        PlacementCase{"BottomPanelOfShorterPrimary",
                      {kWide, kShortRight},
                      1,
                      kPairRoot,
                      {bottomStrut(86, 1920, 3199)},
                      DockEdge::Left,
                      192,
                      192,
                      QRect(1920, 0, 192, 994),
                      leftStrut(2112, 0, 1023)},
        // Reservations that belong to the other monitor leave the primary alone.
        PlacementCase{"PanelsOnOtherMonitor",
                      {kWide, kShortRight},
                      1,
                      kPairRoot,
                      {leftStrut(48, 0, 1079), bottomStrut(40, 0, 1919)},
                      DockEdge::Left,
                      192,
                      192,
                      QRect(1920, 0, 192, 1024),
                      leftStrut(2112, 0, 1023)},
        // An older full-edge strut at the wide monitor's bottom does not reach
        // into the shorter primary.
        PlacementCase{"FullEdgeStrutBelowShorterPrimary",
                      {kWide, kShortRight},
                      1,
                      kPairRoot,
                      {Strut::fromFullEdges(0, 0, 0, 30, kPairRoot)},
                      DockEdge::Right,
                      192,
                      192,
                      QRect(3008, 0, 192, 1024),
                      rightStrut(192, 0, 1023)},
        // A panel on the wide monitor's inner right edge would swallow the
        // whole primary; it is not ours to avoid.
        PlacementCase{"InnerEdgePanelOfOtherMonitor",
                      {kWide, kShortRight},
                      1,
                      kPairRoot,
                      {rightStrut(1280 + 30, 0, 1079)},
                      DockEdge::Right,
                      192,
                      192,
                      QRect(3008, 0, 192, 1024),
                      rightStrut(192, 0, 1023)},
        // A top panel over the other monitor only.
        PlacementCase{"TopPanelOnlyOverOtherMonitor",
                      {kWide, kShortRight},
                      1,
                      kPairRoot,
                      {topStrut(30, 0, 1919)},
                      DockEdge::Left,
                      192,
                      192,
                      QRect(1920, 0, 192, 1024),
                      leftStrut(2112, 0, 1023)}),
    [](const auto& info) { return info.param.name; });

// Docks on one edge in mapping order: the bar whose window is `own` among
// the clients listed oldest first.
struct OrderCase {
  std::string name;
  std::vector<ClientReservation> clients;
  std::uint32_t own;
  DockEdge edge;
  int width;
  QRect window;
  Strut strut;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DockOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DockOrderTest, StandsBesideTheDocksMappedBeforeIt) {
  const OrderCase& c = GetParam();
  DockRequest request;
  request.monitors = {kSingle};
  request.root = {1280, 800};
  request.clients = c.clients;
  request.ownWindow = c.own;
  request.edge = c.edge;
  request.windowWidth = request.reservedWidth = c.width;
  const DockPlacement p = computeDockPlacement(request);
  EXPECT_EQ(p.window, c.window);
  EXPECT_EQ(p.strut, c.strut);
}

INSTANTIATE_TEST_SUITE_P(
    SameEdge, DockOrderTest,
    ::testing::Values(
        // Bars 1 and 2 on the left, each as docked beside the other's place.
        OrderCase{"FirstLeftBarIgnoresTheSecond",
                  {{1, leftStrut(192, 0, 799)}, {2, leftStrut(342, 0, 799)}},
                  1,
                  DockEdge::Left,
                  192,
                  QRect(0, 0, 192, 800),
                  leftStrut(192, 0, 799)},
        OrderCase{"SecondLeftBarBesideTheFirst",
                  {{1, leftStrut(192, 0, 799)}, {2, leftStrut(342, 0, 799)}},
                  2,
                  DockEdge::Left,
                  150,
                  QRect(192, 0, 150, 800),
                  leftStrut(342, 0, 799)},
        OrderCase{"FirstRightBarIgnoresTheSecond",
                  {{1, rightStrut(192, 0, 799)}, {2, rightStrut(342, 0, 799)}},
                  1,
                  DockEdge::Right,
                  192,
                  QRect(1088, 0, 192, 800),
                  rightStrut(192, 0, 799)},
        OrderCase{"SecondRightBarBesideTheFirst",
                  {{1, rightStrut(192, 0, 799)}, {2, rightStrut(342, 0, 799)}},
                  2,
                  DockEdge::Right,
                  150,
                  QRect(938, 0, 150, 800),
                  rightStrut(342, 0, 799)},
        // Not mapped yet (or withdrawn for a moment): everything listed came first.
        OrderCase{"UnlistedBarIsTheNewest",
                  {{1, leftStrut(192, 0, 799)}, {2, leftStrut(342, 0, 799)}},
                  9,
                  DockEdge::Left,
                  100,
                  QRect(342, 0, 100, 800),
                  leftStrut(442, 0, 799)},
        OrderCase{"BarAfterAPanel",
                  {{7, leftStrut(48, 0, 799)}, {1, leftStrut(240, 0, 799)}},
                  1,
                  DockEdge::Left,
                  192,
                  QRect(48, 0, 192, 800),
                  leftStrut(240, 0, 799)},
        OrderCase{"PanelMappedLaterOnTheSameEdgeIsIgnored",
                  {{1, leftStrut(192, 0, 799)}, {7, leftStrut(48, 0, 799)}},
                  1,
                  DockEdge::Left,
                  192,
                  QRect(0, 0, 192, 800),
                  leftStrut(192, 0, 799)},
        // A task bar started after the bar still shortens it: top and bottom
        // reservations never depend on the bar's.
        OrderCase{"TaskBarMappedLaterStillCounts",
                  {{1, rightStrut(192, 0, 799)}, {7, bottomStrut(30, 0, 1279)}},
                  1,
                  DockEdge::Right,
                  192,
                  QRect(1088, 0, 192, 770),
                  rightStrut(192, 0, 799)},
        // A later client's side reservation is dropped, its bottom one kept.
        OrderCase{"LaterClientOnTwoEdges",
                  {{1, {}},
                   {7,
                    [] {
                      Strut s = leftStrut(60, 0, 799);
                      s.bottom = 30;
                      s.bottomEndX = 1279;
                      return s;
                    }()}},
                  1,
                  DockEdge::Left,
                  192,
                  QRect(0, 0, 192, 770),
                  leftStrut(192, 0, 799)},
        // The bar on the other edge leaves the second left bar alone.
        OrderCase{"BarOnTheOtherEdgeBetween",
                  {{1, leftStrut(192, 0, 799)}, {2, rightStrut(150, 0, 799)}, {3, {}}},
                  3,
                  DockEdge::Left,
                  100,
                  QRect(192, 0, 100, 800),
                  leftStrut(292, 0, 799)}),
    [](const auto& info) { return info.param.name; });

// Bars that re-dock whenever anything changes, each from the reservations
// the others have published by then, as on a desktop; the client list
// changes only when a window is mapped or withdrawn.
struct SimulatedBar {
  std::uint32_t window;
  DockEdge edge;
  int width;
};

class Desktop {
 public:
  std::vector<std::uint32_t> clientList;    // mapping order, oldest first
  std::map<std::uint32_t, Strut> reserved;  // what each window has published
  std::map<std::uint32_t, QRect> placed;    // where each bar stands

  // Re-docks one bar; true when its window or reservation changed.
  bool redock(const SimulatedBar& bar) {
    DockRequest request;
    request.monitors = {kSingle};
    request.root = {1280, 800};
    for (std::uint32_t w : clientList) request.clients.push_back({w, reserved[w]});
    request.ownWindow = bar.window;
    request.edge = bar.edge;
    request.windowWidth = request.reservedWidth = bar.width;
    const DockPlacement p = computeDockPlacement(request);
    const bool changed = p.window != placed[bar.window] || p.strut != reserved[bar.window];
    placed[bar.window] = p.window;
    reserved[bar.window] = p.strut;
    return changed;
  }
  // Every bar once, in the given order; true when anything changed.
  bool round(const std::vector<SimulatedBar>& bars) {
    bool changed = false;
    for (const SimulatedBar& bar : bars) changed = redock(bar) || changed;
    return changed;
  }
  // Rounds until one changes nothing; the number of rounds that changed
  // something, or -1 when 10 were not enough.
  int settle(const std::vector<SimulatedBar>& bars) {
    for (int n = 0; n <= 10; ++n)
      if (!round(bars)) return n;
    return -1;
  }
};

struct SettleCase {
  std::string name;
  std::vector<SimulatedBar> bars;         // in mapping order
  std::map<std::uint32_t, Strut> panels;  // other clients, mapped before or after, fixed
  std::vector<std::uint32_t> clientList;
  std::map<std::uint32_t, Strut> published;  // what the bars reserve at the start
  std::vector<QRect> windows;                // where the bars end, in the order of `bars`
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class DockSettleTest : public ::testing::TestWithParam<SettleCase> {
 protected:
  Desktop start() const {
    const SettleCase& c = GetParam();
    Desktop d;
    d.clientList = c.clientList;
    d.reserved = c.panels;
    for (const auto& [w, s] : c.published) d.reserved[w] = s;
    return d;
  }
  void expectWindows(Desktop& d) const {
    const SettleCase& c = GetParam();
    for (std::size_t i = 0; i < c.bars.size(); ++i)
      EXPECT_EQ(d.placed[c.bars[i].window], c.windows[i]) << "bar " << c.bars[i].window;
  }
};

// Re-docking in mapping order, the first round is final: each bar sees the
// final reservations of those before it. In any other order it settles
// within one round per bar. Either way every further re-dock leaves all as it is.
TEST_P(DockSettleTest, ReachesAFixedPoint) {
  const SettleCase& c = GetParam();
  Desktop inOrder = start();
  inOrder.round(c.bars);
  expectWindows(inOrder);
  EXPECT_FALSE(inOrder.round(c.bars)) << "a second round moved something";

  std::vector<SimulatedBar> reversed(c.bars.rbegin(), c.bars.rend());
  Desktop backwards = start();
  const int rounds = backwards.settle(reversed);
  EXPECT_GE(rounds, 0) << "never settles";
  EXPECT_LE(rounds, static_cast<int>(c.bars.size()));
  expectWindows(backwards);
  EXPECT_EQ(backwards.reserved, inOrder.reserved);
}

const SimulatedBar kBarA{1, DockEdge::Left, 192};
const SimulatedBar kBarB{2, DockEdge::Left, 150};

INSTANTIATE_TEST_SUITE_P(
    Bars, DockSettleTest,
    ::testing::Values(
        SettleCase{"TwoLeftBars",
                   {kBarA, kBarB},
                   {},
                   {1, 2},
                   {},
                   {QRect(0, 0, 192, 800), QRect(192, 0, 150, 800)}},
        SettleCase{"TwoRightBars",
                   {{1, DockEdge::Right, 192}, {2, DockEdge::Right, 150}},
                   {},
                   {1, 2},
                   {},
                   {QRect(1088, 0, 192, 800), QRect(938, 0, 150, 800)}},
        SettleCase{"ThreeLeftBars",
                   {kBarA, kBarB, {3, DockEdge::Left, 100}},
                   {},
                   {1, 2, 3},
                   {},
                   {QRect(0, 0, 192, 800), QRect(192, 0, 150, 800), QRect(342, 0, 100, 800)}},
        // A panel before both bars, a task bar after them.
        SettleCase{"BetweenPanels",
                   {kBarA, kBarB},
                   {{7, leftStrut(48, 0, 799)}, {8, bottomStrut(30, 0, 1279)}},
                   {7, 1, 2, 8},
                   {},
                   {QRect(48, 0, 192, 770), QRect(240, 0, 150, 770)}},
        // Where two bars had pushed each other before: wide reservations at the start.
        SettleCase{"FromRunawayReservations",
                   {kBarA, kBarB},
                   {},
                   {1, 2},
                   {{1, leftStrut(1130, 0, 799)}, {2, leftStrut(1280, 0, 799)}},
                   {QRect(0, 0, 192, 800), QRect(192, 0, 150, 800)}},
        // Bar 1 was withdrawn and mapped again: now listed after bar 2, it
        // moves past it, and bar 2 takes the edge.
        SettleCase{"MappedAgainComesLast",
                   {kBarB, kBarA},
                   {},
                   {2, 1},
                   {{1, leftStrut(192, 0, 799)}, {2, leftStrut(342, 0, 799)}},
                   {QRect(0, 0, 150, 800), QRect(150, 0, 192, 800)}}),
    [](const auto& info) { return info.param.name; });

// The remap of a window taken on while shown: bar 1 is withdrawn (gone from
// the client list) while bar 2 stays, then mapped again at the end. Between
// the steps every bar re-docks; the pair settles after each step.
TEST(DockRemapTest, WithdrawnAndMappedAgainSettles) {
  Desktop d;
  d.clientList = {1, 2};
  const std::vector<SimulatedBar> bars{kBarA, kBarB};
  ASSERT_GE(d.settle(bars), 0);
  EXPECT_EQ(d.placed[1], QRect(0, 0, 192, 800));
  EXPECT_EQ(d.placed[2], QRect(192, 0, 150, 800));

  d.clientList = {2};  // bar 1 withdrawn; its reservation stays published
  EXPECT_GE(d.settle(bars), 0);
  EXPECT_EQ(d.placed[2], QRect(0, 0, 150, 800));
  EXPECT_EQ(d.placed[1], QRect(150, 0, 192, 800));

  d.clientList = {2, 1};  // mapped again: the newest
  EXPECT_EQ(d.settle(bars), 0) << "mapping it again moved something";
  EXPECT_EQ(d.placed[1], QRect(150, 0, 192, 800));
  EXPECT_EQ(d.reserved[1], leftStrut(342, 0, 799));
}

TEST(StrutTest, PartialValuesInPropertyOrderAndBack) {
  Strut s;
  s.left = 1;
  s.right = 2;
  s.top = 3;
  s.bottom = 4;
  s.leftStartY = 5;
  s.leftEndY = 6;
  s.rightStartY = 7;
  s.rightEndY = 8;
  s.topStartX = 9;
  s.topEndX = 10;
  s.bottomStartX = 11;
  s.bottomEndX = 12;
  const std::array<std::uint32_t, 12> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(s.partialValues(), values);
  EXPECT_EQ(Strut::fromPartialValues(values), s);
}

TEST(StrutTest, FullEdgesCoverTheWholeRoot) {
  const Strut s = Strut::fromFullEdges(10, 20, 30, 40, {1280, 800});
  const std::array<std::uint32_t, 12> values{10, 20, 30, 40, 0, 799, 0, 799, 0, 1279, 0, 1279};
  EXPECT_EQ(s.partialValues(), values);
}

TEST(StrutTest, HugeValuesFromOtherClientsAreClamped) {
  std::array<std::uint32_t, 12> values{};
  values[0] = 0xFFFFFFFF;
  values[5] = 0xFFFFFFFF;
  const Strut s = Strut::fromPartialValues(values);
  EXPECT_GT(s.left, 0);
  EXPECT_GT(s.leftEndY, 0);
  // Swallows the monitor: ignored rather than leaving a window of no size.
  EXPECT_EQ(freeAreaOfMonitor(kSingle, {1280, 800}, {s}), kSingle);
}

struct DragCase {
  QRect monitor;
  QPoint pointer;
  DockEdge current;
  DockEdge expected;
};

class DragTargetTest : public ::testing::TestWithParam<DragCase> {};

TEST_P(DragTargetTest, NearestAllowedEdge) {
  const DragCase& c = GetParam();
  EXPECT_EQ(dragTargetEdge(c.monitor, c.pointer, c.current), c.expected)
      << "pointer " << c.pointer.x() << "," << c.pointer.y();
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, DragTargetTest,
    ::testing::Values(DragCase{kSingle, {10, 400}, DockEdge::Right, DockEdge::Left},
                      DragCase{kSingle, {1270, 400}, DockEdge::Left, DockEdge::Right},
                      DragCase{kSingle, {1000, 400}, DockEdge::Left, DockEdge::Right},
                      // Top or bottom nearer: the current edge stays.
                      DragCase{kSingle, {700, 400}, DockEdge::Left, DockEdge::Left},
                      DragCase{kSingle, {300, 5}, DockEdge::Right, DockEdge::Right},
                      DragCase{kSingle, {1100, 795}, DockEdge::Left, DockEdge::Left},
                      // On a primary that is not the leftmost.
                      DragCase{kShortRight, {1930, 500}, DockEdge::Right, DockEdge::Left},
                      DragCase{kShortRight, {3190, 500}, DockEdge::Left, DockEdge::Right},
                      // Beyond the monitor: clamped to its nearest border.
                      DragCase{kShortRight, {100, 500}, DockEdge::Right, DockEdge::Left},
                      DragCase{kSingle, {5000, 400}, DockEdge::Left, DockEdge::Right}));

struct PanelCase {
  std::string name;
  QRect strip;
  DockEdge edge;
  int totalWidth;
  QRect panel;
  int lastXInside;  // the band's outer border on the panel's side
};

class DockPanelTest : public ::testing::TestWithParam<PanelCase> {};

TEST_P(DockPanelTest, PanelBesideStripAndItsBand) {
  const PanelCase& c = GetParam();
  const QRect panel = dockPanelRect(c.strip, c.edge, c.totalWidth);
  EXPECT_EQ(panel, c.panel);
  const int outward = c.edge == DockEdge::Left ? 1 : -1;
  EXPECT_FALSE(pointerHasLeftDockBand(c.lastXInside, c.strip, c.edge, panel.width()));
  EXPECT_TRUE(pointerHasLeftDockBand(c.lastXInside + outward, c.strip, c.edge, panel.width()));
  // Over the strip itself the band is never left.
  EXPECT_FALSE(pointerHasLeftDockBand(c.strip.center().x(), c.strip, c.edge, panel.width()));
}

INSTANTIATE_TEST_SUITE_P(
    Strips, DockPanelTest,
    ::testing::Values(PanelCase{"Left", QRect(0, 0, 19, 800), DockEdge::Left, 192,
                                QRect(19, 0, 173, 800), 192},
                      PanelCase{"Right", QRect(1261, 0, 19, 800), DockEdge::Right, 192,
                                QRect(1088, 0, 173, 800), 1088},
                      // Left edge of a primary that is not the leftmost: the panel still
                      // opens on the inner side, decided by the edge and not by x == 0.
                      PanelCase{"LeftNotAtZero", QRect(1920, 24, 19, 1000), DockEdge::Left, 192,
                                QRect(1939, 24, 173, 1000), 2112},
                      PanelCase{"RightBesideOtherPanel", QRect(1221, 0, 19, 770), DockEdge::Right,
                                100, QRect(1140, 0, 81, 770), 1140}),
    [](const auto& info) { return info.param.name; });

TEST(DockPanelWidthTest, NoPanelWithoutWidthLeft) {
  EXPECT_TRUE(dockPanelRect(QRect(0, 0, 19, 800), DockEdge::Left, 19).isEmpty());
  EXPECT_TRUE(dockPanelRect(QRect(0, 0, 19, 800), DockEdge::Right, 10).isEmpty());
}

TEST(DockPanelWidthTest, AutoHideWidthHasRoomForThePanel) {
  EXPECT_EQ(autoHideTotalWidth(192), 192);
  for (int configured : {-5, 0, 19, 20, 86})
    EXPECT_EQ(autoHideTotalWidth(configured), kAutoHideStripWidth + kMinimumDockPanelWidth)
        << configured;
}

}  // namespace
