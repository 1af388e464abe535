// The board's canvas over a QPainter, for windows and images.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QStaticText>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/BoardRenderer.h"

// What a QtCanvas drew in one paint, step by step, to be drawn again without
// any text being looked up, measured or laid out: the record of the last
// paint and the one being made. Kept by the caller from paint to paint.
struct QtPaintRecord {
  struct Step {
    QRect rect;       // a fill in `colour`, when not null
    QPointF at;       // else a text's top left as drawStaticText takes it
    Rgb colour = 0;
    int text = -1;    // 0 or more: texts[text] is drawn at `at` in `colour`
    int font = -1;    // 0 or more: the painter's font becomes fonts[font]
  };
  struct Paint {
    std::vector<Step> steps;
    std::vector<QStaticText> texts;  // as shaped for their font
    std::vector<QFont> fonts;
    void clear() {
      steps.clear();
      texts.clear();
      fonts.clear();
    }
  };
  Paint before, now;
  // What the paint before was drawn with: it is drawn again only alike.
  QString fontKey;
  QTransform transform;
  QRect visible;
  bool kept = false;
};

class QtCanvas : public BoardCanvas {
 public:
  // Starts with the painter's font. Pixel sizes map to points at 96 dots per
  // inch. With a record, a paint that calls beginRecord keeps what it draws there.
  explicit QtCanvas(QPainter& painter, QtPaintRecord* record = nullptr);

  int textHeight(const std::string& text) override;
  int textWidth(const std::string& text) override;
  TextSize textSize(const std::string& text) override;
  void drawText(int x, int y, const std::string& text) override;
  std::string elidedText(const std::string& text, int maxWidth) override;

  int fontSize() const override;
  void setFontSize(int points) override;
  Rgb fontColor() const override { return m_fontColor; }
  void setFontColor(Rgb c) override { m_fontColor = c; }

  void setPenColor(Rgb c) override { m_penColor = c; }
  void setPenWidth(int w) override { m_penWidth = w; }
  void moveTo(int x, int y) override { m_pos = {x, y}; }
  void lineTo(int x, int y) override;

  void setBrushColor(Rgb c) override { m_brushColor = c; }
  void fillRect(const BoardRect& r) override;

  bool beginRecord() override;
  void redraw() override;
  void dropRecord() override;

  // One text in one font: its width once measured, and once drawn, the
  // text shaped and its line's ascent (its glyphs may come from other fonts
  // that rise higher).
  struct TextEntry {
    int width = -1;
    bool shaped = false;
    qreal ascent = 0;
    QStaticText text;
  };
  // What this thread keeps of one font from paint to paint: a board measures,
  // cuts and draws the same titles and ports every time, and shaping text is
  // the dearest step of a paint.
  struct FontCache {
    std::unordered_map<std::string, TextEntry> texts;
    // Text -> the last room it was cut for, and the cut text.
    std::unordered_map<std::string, std::pair<int, std::string>> elided;
  };

 private:
  void useFont(const QFont& f);
  // This thread's cache of a font on a device of that resolution.
  static FontCache& cacheFor(const QFont& font, int dpi);
  void usePenColor(Rgb c);
  TextEntry& entry(const std::string& text);
  int widthOf(TextEntry& e, const std::string& text);
  void draw(int x, int y, TextEntry& e, const std::string& text);

  void fill(const QRect& r, Rgb colour);

  QPainter& m_painter;
  QtPaintRecord* m_record = nullptr;
  bool m_recording = false;  // beginRecord was called: draws go to m_record->now
  QFont m_font;
  QFontMetrics m_metrics;
  FontCache* m_cache = nullptr;  // of the current font
  // The size in points, unrounded, so that lowering and raising it again by
  // whole points gives back the same pixel size.
  double m_points = 0;
  Rgb m_fontColor = BoardColor::kBlack;
  Rgb m_penColor = BoardColor::kBlack;
  Rgb m_brushColor = BoardColor::kWhite;
  int m_penWidth = 1;
  QPoint m_pos;
  // The painter's pen colour as last set here, to skip repeated setPen calls.
  Rgb m_painterPen = 0xFFFFFFFF;
  // The device's area in the painter's coordinates, for skipping texts that
  // fall wholly outside it; empty when unknown.
  QRect m_visible;
};
