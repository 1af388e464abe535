/*
 * Pure rectangle arithmetic behind docking: reservations are converted to and from the
 * twelve-value property form, the other panels that count are chosen, the monitor is shrunk by
 * them, and the window and its own reservation are placed at the edge. computeDockPlacement drives
 * that path: it picks the monitor, passes panelsToDockBeside's result to freeAreaOfMonitor, and
 * clamps both widths to what is left. The drag and auto-hide helpers at the end work only on the
 * rectangles they are given and share no state.
 */
#include "sidebar/DockGeometry.h"

#include <algorithm>

namespace {

// Negative fields become 0, as the property holds unsigned values.
std::uint32_t nonNegative(int v) { return static_cast<std::uint32_t>(std::max(v, 0)); }

// Whether the inclusive range [start, end] meets [low, high].
bool spansMeet(int start, int end, int low, int high) { return start <= high && end >= low; }

// An inner border lies inside the monitor's span (low, highExclusive): it
// takes something from the monitor without taking all of it.
bool cutsInto(int border, int low, int highExclusive) {
  return border > low && border < highExclusive;
}

}  // namespace

std::array<std::uint32_t, 12> Strut::partialValues() const {
  return {nonNegative(left),        nonNegative(right),        nonNegative(top),
          nonNegative(bottom),      nonNegative(leftStartY),   nonNegative(leftEndY),
          nonNegative(rightStartY), nonNegative(rightEndY),    nonNegative(topStartX),
          nonNegative(topEndX),     nonNegative(bottomStartX), nonNegative(bottomEndX)};
}

Strut Strut::fromPartialValues(const std::array<std::uint32_t, 12>& v) {
  // Values beyond any real screen size are nonsense from a broken client;
  // clamping keeps the arithmetic in range.
  auto get = [&](int i) { return static_cast<int>(std::min<std::uint32_t>(v[i], 1u << 20)); };
  Strut s;
  s.left = get(0);
  s.right = get(1);
  s.top = get(2);
  s.bottom = get(3);
  s.leftStartY = get(4);
  s.leftEndY = get(5);
  s.rightStartY = get(6);
  s.rightEndY = get(7);
  s.topStartX = get(8);
  s.topEndX = get(9);
  s.bottomStartX = get(10);
  s.bottomEndX = get(11);
  return s;
}

Strut Strut::fromFullEdges(int left, int right, int top, int bottom, QSize root) {
  Strut s;
  s.left = left;
  s.right = right;
  s.top = top;
  s.bottom = bottom;
  // Each reservation spans the whole root window from row or column 0: with a 1920x1080 root,
  // leftEndY is 1079 and topEndX is 1919.
  s.leftEndY = s.rightEndY = root.height() - 1;
  s.topEndX = s.bottomEndX = root.width() - 1;
  return s;
}

std::vector<Strut> panelsToDockBeside(const std::vector<ClientReservation>& clients,
                                      std::uint32_t ownWindow) {
  const auto own = std::find_if(clients.begin(), clients.end(),
                                [&](const ClientReservation& c) { return c.window == ownWindow; });
  std::vector<Strut> panels;
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    if (it == own) continue;
    Strut s = it->strut;
    // Order is the client list's order; when our window is unlisted, own is end() and no client is
    // trimmed.
    if (own != clients.end() && it > own) {
      // Mapped after us: it docks beside us, not we beside it.
      s.left = s.right = 0;
      s.leftStartY = s.leftEndY = s.rightStartY = s.rightEndY = 0;
    }
    // A client left all zero, such as a side panel mapped after us with no top or bottom part, is
    // dropped.
    if (s != Strut{}) panels.push_back(s);
  }
  return panels;
}

QRect freeAreaOfMonitor(const QRect& m, QSize root, const std::vector<Strut>& otherPanels) {
  int left = m.left();
  int right = m.right() + 1;  // exclusive
  int top = m.top();
  int bottom = m.bottom() + 1;  // exclusive
  for (const Strut& s : otherPanels) {
    // cutsInto rejects a border equal to the monitor's start: a 1920-wide left reservation on a
    // monitor starting at x 1920 belongs to the monitor to its left and is ignored.
    if (s.left > 0 && spansMeet(s.leftStartY, s.leftEndY, m.top(), m.bottom()) &&
        cutsInto(s.left, m.left(), m.right() + 1))
      left = std::max(left, s.left);
    // Right reservations count from the root's right edge: root width 3840 and s.right 100 put the
    // inner border at 3740.
    const int rightBorder = root.width() - s.right;
    if (s.right > 0 && spansMeet(s.rightStartY, s.rightEndY, m.top(), m.bottom()) &&
        cutsInto(rightBorder, m.left(), m.right() + 1))
      right = std::min(right, rightBorder);
    if (s.top > 0 && spansMeet(s.topStartX, s.topEndX, m.left(), m.right()) &&
        cutsInto(s.top, m.top(), m.bottom() + 1))
      top = std::max(top, s.top);
    const int bottomBorder = root.height() - s.bottom;
    if (s.bottom > 0 && spansMeet(s.bottomStartX, s.bottomEndX, m.left(), m.right()) &&
        cutsInto(bottomBorder, m.top(), m.bottom() + 1))
      bottom = std::min(bottom, bottomBorder);
  }
  // Panels on opposite edges that overlap leave nothing; keep a valid rectangle.
  right = std::max(right, left);
  bottom = std::max(bottom, top);
  return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

DockPlacement computeDockPlacement(const DockRequest& r) {
  QRect monitor;
  // Without monitor data the whole root window serves as the monitor.
  if (r.monitors.empty())
    monitor = QRect(QPoint(0, 0), r.root);
  else if (r.primary >= 0 && r.primary < static_cast<int>(r.monitors.size()))
    monitor = r.monitors[static_cast<std::size_t>(r.primary)];
  else
    monitor = r.monitors.front();

  const QRect free = freeAreaOfMonitor(monitor, r.root, panelsToDockBeside(r.clients, r.ownWindow));
  // The window stays at least 1 pixel wide even when nothing is free; the reservation may shrink
  // to 0, and then no strut is set.
  const int width = std::clamp(r.windowWidth, 1, std::max(free.width(), 1));
  const int reserved = std::clamp(r.reservedWidth, 0, std::max(free.width(), 0));

  DockPlacement p;
  if (r.edge == DockEdge::Left) {
    p.window = QRect(free.left(), free.top(), width, free.height());
    if (reserved > 0) {
      // The strut counts from the root's left edge, so it includes everything left of the free
      // area: free.left 1920 and reserved 100 give 2020.
      p.strut.left = free.left() + reserved;
      p.strut.leftStartY = monitor.top();
      p.strut.leftEndY = monitor.bottom();
    }
  } else {
    // outer is the free area's exclusive right edge: free.right 1919 gives 1920, and with root
    // width 3840 and reserved 100 the strut is 3840 - 1920 + 100 = 2020.
    const int outer = free.right() + 1;
    p.window = QRect(outer - width, free.top(), width, free.height());
    if (reserved > 0) {
      p.strut.right = r.root.width() - outer + reserved;
      p.strut.rightStartY = monitor.top();
      p.strut.rightEndY = monitor.bottom();
    }
  }
  return p;
}

DockEdge dragTargetEdge(const QRect& m, QPoint pointer, DockEdge current) {
  // A pointer off the monitor is measured as if on its border.
  const int x = std::clamp(pointer.x(), m.left(), m.right());
  const int y = std::clamp(pointer.y(), m.top(), m.bottom());
  const int toLeft = x - m.left();
  const int toRight = m.right() - x;
  const int toTopOrBottom = std::min(y - m.top(), m.bottom() - y);
  // A tie with a side edge picks the side: monitor 0..1919 by 0..1079 and pointer (100, 10) give
  // 10 < 100, so the current edge stays.
  if (toTopOrBottom < std::min(toLeft, toRight)) return current;
  return toLeft <= toRight ? DockEdge::Left : DockEdge::Right;
}

QRect dockPanelRect(const QRect& strip, DockEdge edge, int totalWidth) {
  // A 19-wide strip and total 225 leave a 206-wide panel.
  const int width = totalWidth - strip.width();
  if (width <= 0) return {};
  const int x = edge == DockEdge::Left ? strip.right() + 1 : strip.left() - width;
  return QRect(x, strip.top(), width, strip.height());
}

bool pointerHasLeftDockBand(int pointerX, const QRect& strip, DockEdge edge, int panelWidth) {
  // Strip at x 0, 19 wide, panel 206: the pointer has left once x exceeds 225.
  if (edge == DockEdge::Left) return pointerX > strip.left() + strip.width() + panelWidth;
  return pointerX < strip.left() - panelWidth;
}

int autoHideTotalWidth(int configuredWidth) {
  // Configured 100 becomes 139; 225 stays 225.
  return std::max(configuredWidth, kAutoHideStripWidth + kMinimumDockPanelWidth);
}
