// The board's canvas over a QPainter, for windows and images.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPoint>
#include <string>
#include <unordered_map>

#include "render/UnitRender.h"

class TQtCanvas : public TBoardCanvas {
 public:
  // Starts with the painter's font. Pixel sizes map to points at 96 dots per inch.
  explicit TQtCanvas(QPainter& painter);

  int TextHeight(const std::string& text) override;
  int TextWidth(const std::string& text) override;
  TSize TextExtent(const std::string& text) override;
  void TextOut(int x, int y, const std::string& text) override;

  int FontSize() const override;
  void SetFontSize(int points) override;
  TColor FontColor() const override { return FFontColor; }
  void SetFontColor(TColor c) override { FFontColor = c; }

  void SetPenColor(TColor c) override { FPenColor = c; }
  void SetPenWidth(int w) override { FPenWidth = w; }
  void MoveTo(int x, int y) override { FPos = {x, y}; }
  void LineTo(int x, int y) override;

  void SetBrushColor(TColor c) override { FBrushColor = c; }
  void FillRect(const TRect& r) override;

 private:
  void UseFont(const QFont& f);
  void UsePenColor(TColor c);

  QPainter& FPainter;
  QFont FFont;
  QFontMetrics FMetrics;
  std::unordered_map<std::string, int>* FWidths = nullptr;  // measured widths of this font
  // The size in points, unrounded, so that lowering and raising it again by
  // whole points gives back the same pixel size.
  double FPoints = 0;
  TColor FFontColor = clBlack;
  TColor FPenColor = clBlack;
  TColor FBrushColor = clWhite;
  int FPenWidth = 1;
  QPoint FPos;
  // The painter's pen colour as last set here, to skip repeated setPen calls.
  TColor FPainterPen = 0xFFFFFFFF;
  // Device size, for skipping texts that fall wholly outside it.
  int FDeviceWidth = 0, FDeviceHeight = 0;
};
