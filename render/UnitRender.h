// The board: group headers, one row per item with its status square, title and
// details, drawn onto a window's canvas in one of three layouts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/UnitLibCheckThread.h"

// Which window the board is drawn for; passed as one byte.
enum TBoardLayout : std::uint8_t {
  blSideBar = 0,    // side bar main window: squares, headers unless auto-hide
  blDockPanel = 1,  // side bar dock panel: no squares, indented beside the screen edge
  blDashboard = 2,  // full-screen dashboard: squares, columns
};

// A colour as 0xRRGGBB.
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clRed = 0xFF0000;
// Window background while something drawn is down.
inline constexpr TColor clBoardDownBackground = 0x400000;

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // right and bottom excluded
};

// What the renderer reads of the window it draws for, in pixels.
struct TBoardWindow {
  int Left = 0;  // horizontal position on the screen
  int Width = 0;
  int Height = 0;
};

// The drawing surface the board needs. Texts are UTF-8.
class TBoardCanvas {
 public:
  virtual ~TBoardCanvas() = default;

  // Measures in the current font.
  virtual int TextHeight(const std::string& text) = 0;
  virtual int TextWidth(const std::string& text) = 0;
  virtual TSize TextExtent(const std::string& text) = 0;
  // Draws with the top-left corner at (x, y) in the font colour, background untouched.
  virtual void TextOut(int x, int y, const std::string& text) = 0;

  virtual int FontSize() const = 0;  // points
  virtual void SetFontSize(int points) = 0;
  virtual TColor FontColor() const = 0;
  virtual void SetFontColor(TColor c) = 0;

  virtual void SetPenColor(TColor c) = 0;
  virtual void SetPenWidth(int w) = 0;
  // A straight line from the current point to (x, y); (x, y) itself is not drawn
  // and becomes the current point.
  virtual void MoveTo(int x, int y) = 0;
  virtual void LineTo(int x, int y) = 0;

  virtual void SetBrushColor(TColor c) = 0;
  // Fills r in the brush colour; its right and bottom edges are not filled.
  virtual void FillRect(const TRect& r) = 0;
};

// y of the first row and of the top of every further column; set by the window.
extern std::atomic<int> BoardTop;
// Set by RenderBoard when something it drew is down; cleared at its start.
extern std::atomic<bool> AnyDown;
// The window is closing: a drawing in progress stops at its next check point.
extern std::atomic<bool> AppClosing;
// Leave out items that are up (in the dock panel only their details).
extern std::atomic<bool> DisplayErrorsOnly;

// Draws ServiceList onto the canvas in its current font. The list is copied
// under its lock first and drawn from the copy, so the lock is never held while
// drawing. Leaves AnyDown and the canvas state (colours; font size as found,
// unless the window closed during the details) for the caller.
void RenderBoard(TBoardLayout Layout, const TBoardWindow& Window, TBoardCanvas& Canvas);
