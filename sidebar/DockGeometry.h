// Where the side bar stands when it is docked at the left or right edge of the
// primary monitor, and where its dock panel opens in auto-hide mode. Pure
// arithmetic on rectangles so that multi-monitor layouts can be checked
// without a display.
//
// All rectangles are in one pixel space, the root window's: monitors, the
// window and every reservation.
//
// Several docks on one edge stand side by side in the order the window
// manager took them on: a bar moves past the left and right reservations of
// the windows mapped before its own and ignores those of later ones, which
// in turn stand beside it. Its reservation thus never depends on a window
// whose place may depend on it, so two bars (two programs, or the same one
// started twice) settle at once instead of pushing each other across the
// screen. Top and bottom reservations count whoever made them: they only
// shorten the bar, and its side reservation gives nobody a reason to change
// them.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <array>
#include <cstdint>
#include <vector>

enum class DockEdge { Left, Right };

// Width of the bar in auto-hide mode; the dock panel fills the rest of the
// configured width.
inline constexpr int kAutoHideStripWidth = 19;
// The dock panel holds the title and the three 20-pixel buttons, which keep
// their centres at fixed fractions of its width: below about 108 pixels the
// last button sticks out of the panel and the buttons crowd the title. So it
// is never made narrower than this, which leaves a few pixels to spare.
inline constexpr int kMinimumDockPanelWidth = 120;

// A window's claim on the edges of the root window, as the window manager
// reads it: four widths counted from the root window's edges, each with the
// rows (left, right) or columns (top, bottom) it covers, ends included.
struct Strut {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  int leftStartY = 0;
  int leftEndY = 0;
  int rightStartY = 0;
  int rightEndY = 0;
  int topStartX = 0;
  int topEndX = 0;
  int bottomStartX = 0;
  int bottomEndX = 0;

  // The twelve values in the order of the partial-strut property.
  std::array<std::uint32_t, 12> partialValues() const;
  static Strut fromPartialValues(const std::array<std::uint32_t, 12>& values);
  // The older four-value form reserves along the whole length of each edge.
  static Strut fromFullEdges(int left, int right, int top, int bottom, QSize root);

  bool operator==(const Strut&) const = default;
};

// A managed window and what it reserves (all zero when nothing).
struct ClientReservation {
  std::uint32_t window = 0;
  Strut strut;

  bool operator==(const ClientReservation&) const = default;
};

struct DockRequest {
  std::vector<QRect> monitors;
  int primary = 0;  // index into monitors; out of range means the first
  QSize root;       // size of the root window
  // The window manager's clients in the order it mapped them, oldest first
  // (its client list), with their reservations; ours may be among them.
  std::vector<ClientReservation> clients;
  // Our own window: the reservations that count are chosen by its place in
  // `clients` (see panelsToDockBeside); 0 or unlisted: not mapped yet.
  std::uint32_t ownWindow = 0;
  DockEdge edge = DockEdge::Left;
  int windowWidth = 0;
  int reservedWidth = 0;  // 0: reserve nothing
};

struct DockPlacement {
  QRect window;
  Strut strut;  // all zero when nothing is reserved

  bool operator==(const DockPlacement&) const = default;
};

// The reservations a bar with window `ownWindow` docks beside, from the
// clients in mapping order: whole for the clients listed before it, only
// their top and bottom parts for those listed after it. While the bar's
// window is not listed (not mapped yet, or withdrawn for a moment) every
// listed client counts as before it: it is the newest. Its own reservation
// never counts; counting it would make the bar move past itself on every
// re-dock.
std::vector<Strut> panelsToDockBeside(const std::vector<ClientReservation>& clients,
                                      std::uint32_t ownWindow);

// The part of a monitor that other panels leave free. A reservation counts
// only when its inner border falls inside the monitor and its span meets the
// monitor; one that would swallow the whole monitor belongs to a panel on
// another monitor's inner edge and is ignored.
QRect freeAreaOfMonitor(const QRect& monitor, QSize root, const std::vector<Strut>& otherPanels);

// The bar's window and its reservation: the window stands at the edge of the
// primary monitor's area left free by panelsToDockBeside(), over that area's
// full height; the reservation is counted from the root window's edge and
// covers the primary monitor's rows only.
DockPlacement computeDockPlacement(const DockRequest& request);

// The edge a dragged bar snaps to: the nearest edge of the monitor to the
// pointer (clamped into the monitor). Only left and right can be chosen; when
// the top or bottom edge is nearer, the bar stays at the current edge.
DockEdge dragTargetEdge(const QRect& monitor, QPoint pointer, DockEdge current);

// The dock panel beside the strip, on the strip's inner side, with the strip's
// top and height; `totalWidth` is strip and panel together. Empty when no
// width is left for the panel.
QRect dockPanelRect(const QRect& strip, DockEdge edge, int totalWidth);

// Whether the pointer's x has gone past the outer side of the band that strip
// and panel cover together (y never matters).
bool pointerHasLeftDockBand(int pointerX, const QRect& strip, DockEdge edge, int panelWidth);

// The configured width as used in auto-hide mode: at least the strip plus the
// narrowest panel.
int autoHideTotalWidth(int configuredWidth);
