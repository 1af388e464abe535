// What every board window paints around the board: the background and the
// state bar at the left edge, and the board's font. The windows and the
// picture of the board share these, so they look alike.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSize>
#include <QString>
#include <QTime>
#include <chrono>
#include <cstddef>
#include <vector>

#include "model/BoardSnapshot.h"
#include "render/BoardRenderer.h"
#include "render/QtCanvas.h"

// The desktop's sans-serif family at the layout's character height: 19 pixels
// for the dashboard, 11 for the side bar and the dock panel.
QFont boardFont(BoardLayout layout);
// The desktop's sans-serif family at a character height in pixels.
QFont sansSerifFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// The dark theme of the programs' windows and dialogs: light text on
// near-black, for Fusion.
QPalette darkPalette();
// The y at which each window begins the board.
int boardTopOf(BoardLayout layout);
// Width of the state bar at the left edge (none in the dock panel).
int stateBarWidth(BoardLayout layout);
// What a window's state bar shows: grey until the first pass of checks has
// ended (nothing is known yet), then red when anything drawn is down, else lime;
// grey again while the checks are stalled (the results are old).
enum class BoardState { Checking, Up, Down, Stalled };
BoardState boardState(bool firstPassDone, bool anyDown);
// The state a snapshot calls for, found before any paint.
BoardState boardState(const BoardSnapshot& snapshot, bool stalled = false);
Rgb stateBarColor(BoardState state);

// Black, or dark red when something drawn is down (the dock panel stays black).
Rgb boardBackground(BoardLayout layout, BoardState state);

// "Checks stalled since HH:MM:SS" for a local time, or for a steady-clock
// time (shown as the local time it was).
QString stalledWarningText(const QTime& since);
QString stalledWarningText(std::chrono::steady_clock::time_point since);
// Paints text on a grey band across the top of the board, over its first rows.
void paintStalledWarning(QPainter& painter, BoardLayout layout, int width, const QString& text);

// "2 lines not understood: vexilor-check --lint", or empty for none.
QString unusedLinesNote(std::size_t unusedLines);
// Paints a discreet note at the foot of the board, wrapped to the width.
void paintFootNote(QPainter& painter, BoardLayout layout, QSize size, const QString& text);

// Fills the background and paints the state bar.
void paintBoardFrame(QPainter& painter, BoardLayout layout, QSize size, BoardState state);

// How much the dashboard's board is enlarged on a large screen. The look of
// scale 1 suits 1280 x 800; larger windows get the share of that size they
// have, in quarter steps, up to kMaxBoardScale (text of about 54 pixels).
inline constexpr double kMaxBoardScale = 2.75;
// The least scale a board is lowered to so that its columns fit the width.
inline constexpr double kMinBoardScale = 0.5;
// The scale to draw the items at in a window of options' size with `font`:
// 1 for the side bar and its panel; for the dashboard `fixed` when more than
// 0 (no more than leaves the board 640 x 400, never below 1 for that); else
// the window's share of 1280 x 800 (1 at least, in quarter steps, at most
// kMaxBoardScale), lowered
// in quarter steps (down to kMinBoardScale) while a column after the first
// would run past the window's right edge.
double boardScale(const std::vector<WatchItem>& items, const BoardOptions& options,
                  const QFont& font, double fixed = 0);

// One paint of a board window or picture: the frame in `state`, the board,
// the warning when stalledText is not empty and the foot note when footNote
// is not empty. The painter's font is the board's. At a scale other than 1
// everything is drawn enlarged by it in the same window (options give the
// window's size); the rows' rectangles are the window's.
BoardResult paintBoard(QPainter& painter, const std::vector<WatchItem>& items,
                       const BoardOptions& options, BoardState state,
                       const QString& stalledText = {}, const QString& footNote = {},
                       double scale = 1);

// What a window keeps of its board from paint to paint, so that a board it
// painted before is drawn again from a record (see BoardPaintMemory).
struct BoardPaintCache {
  BoardPaintMemory memory;
  QtPaintRecord record;
};
// The same paint of a published board, kept in `cache`.
BoardResult paintBoard(QPainter& painter, const BoardSnapshotPtr& board,
                       const BoardOptions& options, BoardState state, BoardPaintCache& cache,
                       const QString& stalledText = {}, const QString& footNote = {},
                       double scale = 1);

// The whole story of one row, for its tooltip: group and title, the target
// (password hidden), the whole reason, since when it is in its state, the
// last response time and each port's result. nowMs: the present, Unix ms.
QString rowToolTipText(const WatchItem& item, qint64 nowMs);
// "Acknowledged by ann at 14:02 until up: box in repair", "Silenced (group
// Shop) by ann at 09:00 until 13:00", "Silenced (everything) ..."; times of
// another day with their date.
QString ackText(const AckMark& mark, const std::string& group, qint64 nowMs);
// "45 s", "12 min", "3 h 5 min", "2 d 4 h".
QString durationText(qint64 ms);

// For start-up measurements (VEXILOR_TRACE_STARTUP set): writes when the first
// board was drawn (realtime clock, nanoseconds) to stderr.
void traceFirstPaint();

// The picture a window of that layout and size shows of the items: its
// background, state bar and the board from the layout's board top in its font.
// firstPassDone tells whether the items were checked; state, when given,
// receives what the picture shows. scale: as boardScale's `fixed` (0: auto);
// marks: as BoardOptions'.
QImage renderBoardImage(const std::vector<WatchItem>& items, BoardLayout layout, QSize size,
                        bool autoHide = false, bool firstPassDone = true,
                        BoardState* state = nullptr, double scale = 0, bool marks = false);
