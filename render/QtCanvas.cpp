/*
 * Draws the board's texts, lines and fills through a QPainter. For each thread it caches, per font
 * and resolution, every text's width, cut form and shaped layout, so repeated paints skip
 * measuring and shaping. useFont points the current cache, metrics and point size at a font, and
 * text calls go through entry() into that cache. Between beginRecord and dropRecord, each fill,
 * text and font change is also added as a step to the caller's QtPaintRecord, which redraw replays
 * without touching the caches.
 */
#include "render/QtCanvas.h"

#include <QPaintDevice>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace {
constexpr double kPointsPerPixel = 72.0 / 96.0;
constexpr std::size_t kMaxCachedTexts = 16384;  // per font: measured, and shaped

QColor ToQColor(Rgb c) { return QColor(QRgb(c)); }
QString ToQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

// m_metrics needs a font to be built, and useFont replaces it with the device's metrics. m_visible
// stays empty, which turns culling off in draw, when there is no device or the transform cannot be
// inverted.
QtCanvas::QtCanvas(QPainter& painter, QtPaintRecord* record)
    : m_painter(painter), m_record(record), m_metrics(painter.font()) {
  useFont(painter.font());
  bool invertible = false;
  const QTransform toPainter = painter.transform().inverted(&invertible);
  if (QPaintDevice* d = painter.device(); d && invertible)
    m_visible = toPainter.mapRect(QRect(0, 0, d->width(), d->height()));
}

void QtCanvas::useFont(const QFont& f) {
  m_font = f;
  m_painter.setFont(m_font);
  if (m_recording) {
    QtPaintRecord::Paint& p = m_record->now;
    // A font step has an empty rect and text -1, and its font index names the font pushed next, so
    // redraw switches fonts where this paint did.
    p.steps.push_back({QRect(), QPointF(), 0, -1, static_cast<int>(p.fonts.size())});
    p.fonts.push_back(m_font);
  }
  m_metrics = QFontMetrics(m_font, m_painter.device());
  m_cache = &cacheFor(m_font, m_painter.device() ? m_painter.device()->logicalDpiY() : 0);
  // Each pixel counts as 0.75 point, so 16 px is 12 points.
  if (m_font.pixelSize() > 0)
    m_points = m_font.pixelSize() * kPointsPerPixel;
  else
    m_points = m_font.pointSizeF();
}

QtCanvas::FontCache& QtCanvas::cacheFor(const QFont& font, int dpi) {
  thread_local std::unordered_map<QString, FontCache> caches;
  // The fonts used last, found without making their key: a paint switches
  // between two or three fonts, and a key is made from the font's text form.
  struct Recent {
    QFont font;
    int dpi = 0;
    FontCache* cache = nullptr;
  };
  thread_local std::vector<Recent> recent;
  // A hit leaves the order as it is, and a miss drops the oldest of four. The pointers stay valid
  // because unordered_map never moves its elements and no cache is erased.
  for (const Recent& r : recent)
    if (r.dpi == dpi && r.font == font) return *r.cache;
  FontCache& cache = caches[font.key() + QLatin1Char('/') + QString::number(dpi)];
  if (recent.size() >= 4) recent.erase(recent.begin());
  recent.push_back({font, dpi, &cache});
  return cache;
}

int QtCanvas::textHeight(const std::string&) { return m_metrics.height(); }

QtCanvas::TextEntry& QtCanvas::entry(const std::string& text) {
  auto& texts = m_cache->texts;
  if (const auto it = texts.find(text); it != texts.end()) return it->second;
  // At the cap the whole map is emptied, not one entry, so a TextEntry reference must not be held
  // across another entry() call.
  if (texts.size() >= kMaxCachedTexts) texts.clear();
  return texts[text];
}

int QtCanvas::widthOf(TextEntry& e, const std::string& text) {
  if (e.width < 0) e.width = m_metrics.horizontalAdvance(ToQString(text));
  return e.width;
}

int QtCanvas::textWidth(const std::string& text) { return widthOf(entry(text), text); }

std::string QtCanvas::elidedText(const std::string& text, int maxWidth) {
  if (textWidth(text) <= maxWidth) return text;
  auto& elided = m_cache->elided;
  // A hit counts only for the same maxWidth, and another width overwrites the entry.
  if (const auto it = elided.find(text); it != elided.end() && it->second.first == maxWidth)
    return it->second.second;
  std::string cut;
  // When this three-byte text is itself wider than maxWidth, the cut is the empty string.
  if (textWidth("\xE2\x80\xA6") <= maxWidth)
    cut = m_metrics.elidedText(ToQString(text), Qt::ElideRight, maxWidth).toStdString();
  if (elided.size() >= kMaxCachedTexts) elided.clear();
  elided[text] = {maxWidth, cut};
  return cut;
}

TextSize QtCanvas::textSize(const std::string& text) { return {textWidth(text), textHeight(text)}; }

// The left edge is not tested, since a text that starts left of the area may still reach into it.
// Shaping happens once per entry, with the painter's transform at that first draw.
void QtCanvas::draw(int x, int y, TextEntry& e, const std::string& text) {
  // Texts past the right or bottom edge, or above the top, show nothing; the
  // painter would still lay them out, which a board of many columns pays for.
  if (!m_visible.isEmpty() && (x > m_visible.right() || y > m_visible.bottom() ||
                              y + m_metrics.height() <= m_visible.top()))
    return;
  if (text.empty()) return;
  if (!e.shaped) {
    // One line, left to right, as QPainter::drawText lays out a text at a point.
    QTextLayout layout(ToQString(text), m_font, m_painter.device());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    // An invalid line falls back to the font's ascent, which makes the offset below 0.
    e.ascent = line.isValid() ? line.ascent() : m_metrics.ascent();
    e.text.setText(layout.text());
    e.text.setTextFormat(Qt::PlainText);
    e.text.prepare(m_painter.transform(), m_font);
    e.shaped = true;
  }
  usePenColor(m_fontColor);
  // The baseline where drawText(x, y + ascent) puts it, whatever fonts the
  // line took its glyphs from.
  const QPointF at(x, y + m_metrics.ascent() - e.ascent);
  m_painter.drawStaticText(at, e.text);
  if (m_recording) {
    QtPaintRecord::Paint& p = m_record->now;
    p.steps.push_back({QRect(), at, m_fontColor, static_cast<int>(p.texts.size()), -1});
    p.texts.push_back(e.text);
  }
}

void QtCanvas::drawText(int x, int y, const std::string& text) { draw(x, y, entry(text), text); }

int QtCanvas::fontSize() const { return static_cast<int>(std::lround(m_points)); }

void QtCanvas::setFontSize(int points) {
  // Only the whole-point difference is applied to the unrounded size. For example, 13 px is 9.75
  // points, shown as 10. setFontSize(8) gives 7.75, which is 10 px, and setFontSize(10) then gives
  // 9.75 again, which is 13 px.
  const double exact = m_points + (points - fontSize());
  QFont f = m_font;
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(exact / kPointsPerPixel))));
  useFont(f);
  // This is set after useFont, which would otherwise leave 7.5, the rounded size of 10 px.
  m_points = exact;
}

void QtCanvas::usePenColor(Rgb c) {
  if (m_painterPen == c) return;
  m_painterPen = c;
  m_painter.setPen(ToQColor(c));
}

void QtCanvas::lineTo(int x, int y) {
  const QPoint from = m_pos, to{x, y};
  m_pos = to;
  // The current point moves even when nothing is drawn.
  if (from == to) return;
  const int w = std::max(1, m_penWidth);
  // Straight lines are filled as rectangles: exact pixels, end point left out.
  if (from.y() == to.y()) {
    // From x 10 to 4 the fill covers 5 to 10, and from 4 to 10 it covers 4 to 9. The width is
    // centred on the line, so a width of 3 at y 5 covers rows 4 to 6.
    const int left = from.x() < to.x() ? from.x() : to.x() + 1;
    fill(QRect(left, from.y() - w / 2, std::abs(to.x() - from.x()), w), m_penColor);
    return;
  }
  if (from.x() == to.x()) {
    const int top = from.y() < to.y() ? from.y() : to.y() + 1;
    fill(QRect(from.x() - w / 2, top, w, std::abs(to.y() - from.y())), m_penColor);
    return;
  }
  // A slanted line is not kept: this paint cannot be drawn again.
  if (m_recording) dropRecord();
  const QColor colour = ToQColor(m_penColor);
  // Slanted: stop one step short of the end along the longer axis.
  const int dx = to.x() - from.x(), dy = to.y() - from.y();
  QPointF end;
  if (std::abs(dx) >= std::abs(dy)) {
    const double ex = to.x() - (dx > 0 ? 1 : -1);
    // From (0,0) to (10,4) the line ends at (9, 3.6).
    end = {ex, from.y() + (ex - from.x()) * dy / dx};
  } else {
    const double ey = to.y() - (dy > 0 ? 1 : -1);
    end = {from.x() + (ey - from.y()) * dx / dy, ey};
  }
  m_painter.save();
  m_painter.setPen(QPen(colour, w));
  m_painter.drawLine(QPointF(from), end);
  m_painter.restore();
  // This makes the next usePenColor call setPen.
  m_painterPen = 0xFFFFFFFF;
}

void QtCanvas::fillRect(const BoardRect& r) {
  // An empty or inverted rectangle draws and records nothing. Together with lineTo's early return,
  // this means a recorded fill rect is never null.
  if (r.right <= r.left || r.bottom <= r.top) return;
  fill(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), m_brushColor);
}

void QtCanvas::fill(const QRect& r, Rgb colour) {
  m_painter.fillRect(r, ToQColor(colour));
  if (m_recording) m_record->now.steps.push_back({r, QPointF(), colour, -1, -1});
}

bool QtCanvas::beginRecord() {
  if (!m_record) return false;
  m_recording = true;
  QtPaintRecord& r = *m_record;
  std::swap(r.before, r.now);
  r.now.clear();
  const QString fontKey = m_font.key();
  // This is true only when the last paint ended without dropRecord and used the same font,
  // transform and visible area. The caller may then call redraw instead of painting.
  const bool alike = r.kept && r.fontKey == fontKey && r.transform == m_painter.transform() &&
                     r.visible == m_visible;
  r.fontKey = fontKey;
  r.transform = m_painter.transform();
  r.visible = m_visible;
  r.kept = true;
  return alike;
}

void QtCanvas::redraw() {
  if (!m_recording) return;
  QtPaintRecord& r = *m_record;
  // Font steps set only the painter's font, and m_font, the metrics and the cache stay as they
  // were.
  for (const QtPaintRecord::Step& s : r.before.steps) {
    if (!s.rect.isNull()) {
      m_painter.fillRect(s.rect, ToQColor(s.colour));
    } else if (s.text >= 0) {
      usePenColor(s.colour);
      m_painter.drawStaticText(s.at, r.before.texts[static_cast<std::size_t>(s.text)]);
    } else if (s.font >= 0) {
      m_painter.setFont(r.before.fonts[static_cast<std::size_t>(s.font)]);
    }
  }
  // The replayed steps become `now`, so the next beginRecord finds them in `before` again.
  std::swap(r.now, r.before);  // drawn as it was: this paint's record too
}

void QtCanvas::dropRecord() {
  if (!m_recording) return;
  m_recording = false;
  m_record->now.clear();
  m_record->kept = false;
}
