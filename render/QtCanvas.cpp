#include "render/QtCanvas.h"

#include <QPaintDevice>
#include <QString>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace {
constexpr double kPointsPerPixel = 72.0 / 96.0;
constexpr std::size_t kMaxCachedWidths = 16384;

QColor ToQColor(TColor c) { return QColor(QRgb(c)); }
QString ToQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

TQtCanvas::TQtCanvas(QPainter& painter) : FPainter(painter), FMetrics(painter.font()) {
  UseFont(painter.font());
  if (QPaintDevice* d = painter.device()) {
    FDeviceWidth = d->width();
    FDeviceHeight = d->height();
  }
}

void TQtCanvas::UseFont(const QFont& f) {
  FFont = f;
  FPainter.setFont(FFont);
  FMetrics = QFontMetrics(FFont, FPainter.device());
  // Widths per font, kept from paint to paint on this thread: a board measures
  // the same titles and ports every time, and shaping text is the dearest step.
  thread_local std::unordered_map<QString, std::unordered_map<std::string, int>> widths;
  FWidths = &widths[FFont.key() + QLatin1Char('/') +
                    QString::number(FPainter.device() ? FPainter.device()->logicalDpiY() : 0)];
  if (FFont.pixelSize() > 0)
    FPoints = FFont.pixelSize() * kPointsPerPixel;
  else
    FPoints = FFont.pointSizeF();
}

int TQtCanvas::TextHeight(const std::string&) { return FMetrics.height(); }

int TQtCanvas::TextWidth(const std::string& text) {
  if (const auto it = FWidths->find(text); it != FWidths->end()) return it->second;
  const int w = FMetrics.horizontalAdvance(ToQString(text));
  if (FWidths->size() >= kMaxCachedWidths) FWidths->clear();
  FWidths->emplace(text, w);
  return w;
}

TSize TQtCanvas::TextExtent(const std::string& text) { return {TextWidth(text), TextHeight(text)}; }

void TQtCanvas::TextOut(int x, int y, const std::string& text) {
  // Texts past the right or bottom edge, or above the top, show nothing; the
  // painter would still lay them out, which a board of many columns pays for.
  if (FPainter.transform().isIdentity() && FDeviceWidth > 0 &&
      (x >= FDeviceWidth || y >= FDeviceHeight || y + FMetrics.height() <= 0))
    return;
  UsePenColor(FFontColor);
  FPainter.drawText(x, y + FMetrics.ascent(), ToQString(text));
}

int TQtCanvas::FontSize() const { return static_cast<int>(std::lround(FPoints)); }

void TQtCanvas::SetFontSize(int points) {
  const double exact = FPoints + (points - FontSize());
  QFont f = FFont;
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(exact / kPointsPerPixel))));
  UseFont(f);
  FPoints = exact;
}

void TQtCanvas::UsePenColor(TColor c) {
  if (FPainterPen == c) return;
  FPainterPen = c;
  FPainter.setPen(ToQColor(c));
}

void TQtCanvas::LineTo(int x, int y) {
  const QPoint from = FPos, to{x, y};
  FPos = to;
  if (from == to) return;
  const int w = std::max(1, FPenWidth);
  const QColor colour = ToQColor(FPenColor);
  // Straight lines are filled as rectangles: exact pixels, end point left out.
  if (from.y() == to.y()) {
    const int left = from.x() < to.x() ? from.x() : to.x() + 1;
    FPainter.fillRect(QRect(left, from.y() - w / 2, std::abs(to.x() - from.x()), w), colour);
    return;
  }
  if (from.x() == to.x()) {
    const int top = from.y() < to.y() ? from.y() : to.y() + 1;
    FPainter.fillRect(QRect(from.x() - w / 2, top, w, std::abs(to.y() - from.y())), colour);
    return;
  }
  // Slanted: stop one step short of the end along the longer axis.
  const int dx = to.x() - from.x(), dy = to.y() - from.y();
  QPointF end;
  if (std::abs(dx) >= std::abs(dy)) {
    const double ex = to.x() - (dx > 0 ? 1 : -1);
    end = {ex, from.y() + (ex - from.x()) * dy / dx};
  } else {
    const double ey = to.y() - (dy > 0 ? 1 : -1);
    end = {from.x() + (ey - from.y()) * dx / dy, ey};
  }
  FPainter.save();
  FPainter.setPen(QPen(colour, w));
  FPainter.drawLine(QPointF(from), end);
  FPainter.restore();
  FPainterPen = 0xFFFFFFFF;
}

void TQtCanvas::FillRect(const TRect& r) {
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  FPainter.fillRect(QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top),
                    ToQColor(FBrushColor));
}
