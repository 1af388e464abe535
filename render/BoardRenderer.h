// The board: group headers, one row per item with its status square, title and
// details, drawn onto a window's canvas in one of three layouts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/WatchItem.h"

// Which window the board is drawn for.
enum class BoardLayout : std::uint8_t {
  SideBar,    // side bar main window: squares, headers unless auto-hide
  DockPanel,  // side bar dock panel: no squares, indented beside the screen edge
  Dashboard,  // full-screen dashboard: squares, columns
};

// A colour as 0xRRGGBB.
using Rgb = std::uint32_t;
namespace BoardColor {
inline constexpr Rgb kBlack = 0x000000;
inline constexpr Rgb kWhite = 0xFFFFFF;
inline constexpr Rgb kLime = 0x00FF00;  // up
inline constexpr Rgb kRed = 0xFF0000;   // down
inline constexpr Rgb kGrey = 0x808080;  // not checked yet
inline constexpr Rgb kAmber = 0xFFBF00;  // down, but acknowledged or silenced
// Reason and port texts of rows that are down or not checked yet: lighter
// than their squares' colours, so that they stay readable (4.5:1 at least)
// on the dark red background too.
inline constexpr Rgb kRedText = 0xFF5050;
inline constexpr Rgb kGreyText = 0x9A9A9A;
// The marks in the status squares.
inline constexpr Rgb kMark = 0x000000;
// Window background while something drawn is down.
inline constexpr Rgb kDownBackground = 0x400000;
}  // namespace BoardColor

struct BoardRect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom excluded
};

struct TextSize {
  int width = 0, height = 0;
};

// The drawing surface the board needs. Texts are UTF-8.
class BoardCanvas {
 public:
  virtual ~BoardCanvas() = default;

  // Measures in the current font.
  virtual int textHeight(const std::string& text) = 0;
  virtual int textWidth(const std::string& text) = 0;
  virtual TextSize textSize(const std::string& text) = 0;
  // Draws with the top-left corner at (x, y) in the font colour, background untouched.
  virtual void drawText(int x, int y, const std::string& text) = 0;
  // The text as it fits in maxWidth in the current font: whole, or cut at a
  // character and ended with an ellipsis ("…"); empty when not even that fits.
  virtual std::string elidedText(const std::string& text, int maxWidth);

  virtual int fontSize() const = 0;  // points
  virtual void setFontSize(int points) = 0;
  virtual Rgb fontColor() const = 0;
  virtual void setFontColor(Rgb c) = 0;

  virtual void setPenColor(Rgb c) = 0;
  virtual void setPenWidth(int w) = 0;
  // A straight line from the current point to (x, y); (x, y) itself is not drawn
  // and becomes the current point.
  virtual void moveTo(int x, int y) = 0;
  virtual void lineTo(int x, int y) = 0;

  virtual void setBrushColor(Rgb c) = 0;
  // Fills r in the brush colour; its right and bottom edges are not filled.
  virtual void fillRect(const BoardRect& r) = 0;

  // A canvas may keep what it draws in a paint as a record, so that the next
  // paint of the same board draws it again without working anything out
  // (see BoardPaintMemory). Those without one keep nothing.
  // Starts this paint's record; true when the record of the paint before
  // may be drawn again now (the same font, device and transform).
  virtual bool beginRecord() { return false; }
  // Draws the record of the paint before again; it is this paint's record then.
  virtual void redraw() {}
  // This paint's record is not to be drawn again (it was cut short).
  virtual void dropRecord() {}
};

// How and where the board is drawn.
struct BoardOptions {
  BoardLayout layout = BoardLayout::Dashboard;
  int windowLeft = 0;  // the window's horizontal position on the screen
  int width = 0;
  int height = 0;
  int boardTop = 0;          // y of the first row and of the top of every further column
  bool errorsOnly = false;   // leave out items that are up (in the dock panel only their details)
  bool autoHide = false;     // the side bar is in auto-hide mode: no group headers
  // Every status square carries a mark of its state (tick up, cross down,
  // question mark unchecked; acknowledged ones are hollow), and is larger.
  bool marks = false;
  // When set and true, the drawing stops at its next check point (the window is closing).
  const std::atomic<bool>* closing = nullptr;
  // Only headers and rows that reach into this area are drawn (a paint of
  // the rows that changed, clipped to them); empty: everything.
  BoardRect area;
};

// Where one item's row was drawn: for tooltips, clicks and readers of the board.
struct BoardRow {
  std::size_t item = 0;  // index into the items drawn
  BoardRect rect;        // from its status square (or title) to the end of its room
};

// Whatever the area, rows and flags cover every row the layout has room for.
struct BoardResult {
  bool anyDown = false;   // something drawn is down and not acknowledged
  bool anyAcknowledged = false;  // something drawn is down but acknowledged or silenced
  bool anyUnknown = false;  // something drawn is not checked yet
  bool complete = true;   // false when a close stopped the drawing
  std::vector<BoardRow> rows;  // in drawing order
};

// The item whose row holds the point, or none.
const BoardRow* rowAt(const std::vector<BoardRow>& rows, int x, int y);

// What an acknowledged or silenced row shows before its reason, so that it
// does not rely on its colour alone: "ack: " or "silenced: ".
std::string ackPrefix(const AckMark& mark);

// The colour of reason and port texts in a state (acknowledged: amber).
Rgb reasonTextColor(ItemState state, bool acknowledged);
// The contrast ratio of two colours (1 to 21) as WCAG 2 defines it.
double contrastRatio(Rgb a, Rgb b);

// What renderBoard keeps of a whole paint of one board, so that the next
// whole paint of the same board (uncovered, a focus frame or tooltip moved)
// draws the canvas's record again: no text is looked up, measured or cut and
// no row laid out. One per window board.
struct BoardPaintMemory {
  std::shared_ptr<const std::vector<WatchItem>> items;  // drawn last, whole
  BoardOptions options;
  int fontSize = 0;
  BoardResult result;
  bool valid = false;  // the canvas's record and `result` are of those items
};

// Draws items onto the canvas in its current font. Leaves the canvas state
// (colours; font size as found, unless a close stopped the details) for the caller.
BoardResult renderBoard(const std::vector<WatchItem>& items, const BoardOptions& options,
                        BoardCanvas& canvas);
// The same, for a whole board kept by `memory` from paint to paint: the
// second whole paint of the very items drawn last time, with the same
// options, is kept in the canvas's record, and later ones are drawn from it.
// A paint of part of the board (options.area) is drawn as above and leaves
// the memory as it is.
BoardResult renderBoard(const std::shared_ptr<const std::vector<WatchItem>>& items,
                        const BoardOptions& options, BoardCanvas& canvas,
                        BoardPaintMemory& memory);
