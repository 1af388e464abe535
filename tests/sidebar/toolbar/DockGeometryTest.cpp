// Docking geometry as a pure function of the monitors, the other panels'
// reservations, the edge and the widths; multi-monitor layouts live only here,
// since the X server of the window tests has one monitor.
#include <gtest/gtest.h>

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
  request.otherPanels = c.others;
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
