// A canvas that records what is drawn, with fixed text metrics: every text is
// Height pixels high, and each character is as wide as the font size in points.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "render/UnitRender.h"

namespace vxtest {

struct TDrawOp {
  enum TKind { Text, Line, Fill } Kind = Text;
  int X = 0, Y = 0;    // text: top-left; line: start; fill: left, top
  int X2 = 0, Y2 = 0;  // line: end; fill: right, bottom (excluded)
  std::string Str;     // text only
  TColor Colour = 0;
  int FontSize = 0;  // text only
  int PenWidth = 0;  // line only
};

class TRecordingCanvas : public TBoardCanvas {
 public:
  explicit TRecordingCanvas(int height = 25, int fontSize = 14)
      : FHeight(height), FSize(fontSize) {}

  std::vector<TDrawOp> Ops;
  // Called after each text is recorded.
  std::function<void(const TDrawOp&)> OnText;

  int TextHeight(const std::string&) override { return FHeight; }
  int TextWidth(const std::string& t) override { return static_cast<int>(t.size()) * FSize; }
  TSize TextExtent(const std::string& t) override { return {TextWidth(t), TextHeight(t)}; }
  void TextOut(int x, int y, const std::string& t) override {
    TDrawOp op;
    op.Kind = TDrawOp::Text;
    op.X = x;
    op.Y = y;
    op.Str = t;
    op.Colour = FFontColour;
    op.FontSize = FSize;
    Ops.push_back(op);
    if (OnText) OnText(op);
  }
  int FontSize() const override { return FSize; }
  void SetFontSize(int points) override { FSize = points; }
  TColor FontColor() const override { return FFontColour; }
  void SetFontColor(TColor c) override { FFontColour = c; }
  void SetPenColor(TColor c) override { FPenColour = c; }
  void SetPenWidth(int w) override { FPenWidth = w; }
  void MoveTo(int x, int y) override {
    FPosX = x;
    FPosY = y;
  }
  void LineTo(int x, int y) override {
    TDrawOp op;
    op.Kind = TDrawOp::Line;
    op.X = FPosX;
    op.Y = FPosY;
    op.X2 = x;
    op.Y2 = y;
    op.Colour = FPenColour;
    op.PenWidth = FPenWidth;
    Ops.push_back(op);
    MoveTo(x, y);
  }
  void SetBrushColor(TColor c) override { FBrushColour = c; }
  void FillRect(const TRect& r) override {
    TDrawOp op;
    op.Kind = TDrawOp::Fill;
    op.X = r.Left;
    op.Y = r.Top;
    op.X2 = r.Right;
    op.Y2 = r.Bottom;
    op.Colour = FBrushColour;
    Ops.push_back(op);
  }

  std::vector<TDrawOp> OfKind(TDrawOp::TKind k) const {
    std::vector<TDrawOp> out;
    for (const auto& op : Ops)
      if (op.Kind == k) out.push_back(op);
    return out;
  }
  // Every text drawn with exactly this content.
  std::vector<TDrawOp> TextsOf(const std::string& s) const {
    std::vector<TDrawOp> out;
    for (const auto& op : Ops)
      if (op.Kind == TDrawOp::Text && op.Str == s) out.push_back(op);
    return out;
  }

 private:
  int FHeight, FSize;
  TColor FFontColour = clBlack, FPenColour = clBlack, FBrushColour = clWhite;
  int FPenWidth = 0;
  int FPosX = 0, FPosY = 0;
};

}  // namespace vxtest
