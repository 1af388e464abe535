// What every board window paints around the board: the background and the
// state bar at the left edge, and the board's font. The windows and the
// picture of the board share these, so they look alike.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSize>

#include "render/UnitRender.h"

// "Segoe UI" at a character height of 19 pixels for the dashboard, "Tahoma" at
// 11 pixels for the side bar and the dock panel; where the face is missing, the
// system's sans-serif at the same pixel size.
QFont BoardFont(TBoardLayout layout);
// The y at which each window begins the board.
int BoardTopOf(TBoardLayout layout);
// Width of the state bar at the left edge (none in the dock panel).
int StateBarWidth(TBoardLayout layout);
// Black, or dark red when something drawn is down (the dock panel stays black).
TColor BoardBackground(TBoardLayout layout, bool anyDown);

// Fills the background and paints the state bar, lime or red.
void PaintBoardFrame(QPainter& painter, TBoardLayout layout, QSize size, bool anyDown);

// The picture a window of that layout and size shows: its background, state
// bar and the board from its BoardTop in its font. Sets BoardTop and AnyDown as
// the window would.
QImage RenderBoardImage(TBoardLayout layout, QSize size);
