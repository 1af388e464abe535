// A canvas that records what is drawn, with fixed text metrics: every text is
// `height` pixels high, and each character is as wide as the font size in points.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "render/BoardRenderer.h"

namespace vxtest {

struct DrawOp {
  enum class Kind { Text, Line, Fill };
  Kind kind = Kind::Text;
  int x = 0, y = 0;    // text: top-left; line: start; fill: left, top
  int x2 = 0, y2 = 0;  // line: end; fill: right, bottom (excluded)
  std::string text;    // text only
  Rgb colour = 0;
  int fontSize = 0;  // text only
  int penWidth = 0;  // line only
};

class RecordingCanvas : public BoardCanvas {
 public:
  explicit RecordingCanvas(int height = 25, int fontSize = 14)
      : m_height(height), m_fontSize(fontSize) {}

  std::vector<DrawOp> ops;
  // Called after each text is recorded.
  std::function<void(const DrawOp&)> onText;

  int textHeight(const std::string&) override { return m_height; }
  int textWidth(const std::string& t) override { return static_cast<int>(t.size()) * m_fontSize; }
  TextSize textSize(const std::string& t) override { return {textWidth(t), textHeight(t)}; }
  void drawText(int x, int y, const std::string& t) override {
    DrawOp op;
    op.kind = DrawOp::Kind::Text;
    op.x = x;
    op.y = y;
    op.text = t;
    op.colour = m_fontColour;
    op.fontSize = m_fontSize;
    ops.push_back(op);
    if (onText) onText(op);
  }
  int fontSize() const override { return m_fontSize; }
  void setFontSize(int points) override { m_fontSize = points; }
  Rgb fontColor() const override { return m_fontColour; }
  void setFontColor(Rgb c) override { m_fontColour = c; }
  void setPenColor(Rgb c) override { m_penColour = c; }
  void setPenWidth(int w) override { m_penWidth = w; }
  void moveTo(int x, int y) override {
    m_posX = x;
    m_posY = y;
  }
  void lineTo(int x, int y) override {
    DrawOp op;
    op.kind = DrawOp::Kind::Line;
    op.x = m_posX;
    op.y = m_posY;
    op.x2 = x;
    op.y2 = y;
    op.colour = m_penColour;
    op.penWidth = m_penWidth;
    ops.push_back(op);
    moveTo(x, y);
  }
  void setBrushColor(Rgb c) override { m_brushColour = c; }
  void fillRect(const BoardRect& r) override {
    DrawOp op;
    op.kind = DrawOp::Kind::Fill;
    op.x = r.left;
    op.y = r.top;
    op.x2 = r.right;
    op.y2 = r.bottom;
    op.colour = m_brushColour;
    ops.push_back(op);
  }

  std::vector<DrawOp> ofKind(DrawOp::Kind k) const {
    std::vector<DrawOp> out;
    for (const auto& op : ops)
      if (op.kind == k) out.push_back(op);
    return out;
  }
  // Every text drawn with exactly this content.
  std::vector<DrawOp> textsOf(const std::string& s) const {
    std::vector<DrawOp> out;
    for (const auto& op : ops)
      if (op.kind == DrawOp::Kind::Text && op.text == s) out.push_back(op);
    return out;
  }

 private:
  int m_height, m_fontSize;
  Rgb m_fontColour = BoardColor::kBlack, m_penColour = BoardColor::kBlack,
      m_brushColour = BoardColor::kWhite;
  int m_penWidth = 0;
  int m_posX = 0, m_posY = 0;
};

}  // namespace vxtest
