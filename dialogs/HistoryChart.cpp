#include "dialogs/HistoryChart.h"

#include <QDateTime>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <cmath>

#include "render/BoardFrame.h"

namespace {
constexpr int kLeftMargin = 64, kRightMargin = 14, kTopMargin = 10, kBottomMargin = 24;
constexpr HistoryTime kHourMs = 3600000;
// A point narrower than this (a minute in a day) is still drawn this wide.
constexpr int kMinPointWidth = 3;

const QColor kBackground{QRgb(BoardColor::kBlack)};
const QColor kLine{QRgb(BoardColor::kLime)};
const QColor kBand(0x00, 0xFF, 0x00, 0x48);  // lime, see-through: paler than the line
const QColor kGrid(0x33, 0x33, 0x33);
const QColor kLabel(0xB0, 0xB0, 0xB0);

// The smallest of 1, 2 and 5 times a power of ten that is at least v.
double niceCeiling(double v) {
  if (!(v > 0)) return 1;
  const double base = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * base >= v * (1 - 1e-9)) return m * base;
  return 10 * base;
}

// "0 ms", "2.5 ms", "0.25 ms", "1000 ms".
QString msLabel(double ms) {
  QString s = QString::number(ms, 'f', 2);
  while (s.endsWith(QLatin1Char('0'))) s.chop(1);
  if (s.endsWith(QLatin1Char('.'))) s.chop(1);
  return s + QStringLiteral(" ms");
}
}  // namespace

QRect responsePlotArea(const QRect& rect) {
  return rect.adjusted(kLeftMargin, kTopMargin, -kRightMargin, -kBottomMargin);
}

void paintResponseChart(QPainter& painter, const QRect& rect,
                        const std::vector<HistorySamplePoint>& points, HistoryTime from,
                        HistoryTime to) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillRect(rect, kBackground);
  const QRect plot = responsePlotArea(rect);
  if (plot.width() < 2 || plot.height() < 2 || to <= from) {
    painter.restore();
    return;
  }
  painter.setFont(sansSerifFont(11));
  const QFontMetrics metrics = painter.fontMetrics();

  double highest = 0;
  bool anyTime = false;
  for (const HistorySamplePoint& p : points) {
    if (!p.averageMs) continue;
    anyTime = true;
    highest = std::max({highest, *p.averageMs, p.highMs.value_or(0.0)});
  }
  const double top = niceCeiling(highest);
  const auto xOf = [&](HistoryTime t) {
    const double f =
        static_cast<double>(std::clamp(t, from, to) - from) / static_cast<double>(to - from);
    return plot.left() + static_cast<int>(std::lround(f * plot.width()));
  };
  const auto yOf = [&](double ms) {
    const double f = std::clamp(ms / top, 0.0, 1.0);
    return plot.bottom() - static_cast<int>(std::lround(f * (plot.height() - 1)));
  };

  // The milliseconds: the bottom, the middle and the top of the scale.
  for (double ms : {0.0, top / 2, top}) {
    const int y = yOf(ms);
    painter.setPen(kGrid);
    painter.drawLine(plot.left(), y, plot.right(), y);
    painter.setPen(kLabel);
    painter.drawText(
        QRect(rect.left(), y - metrics.height() / 2, kLeftMargin - 6, metrics.height()),
        Qt::AlignRight | Qt::AlignVCenter, msLabel(ms));
  }

  // The times: whole local hours, about eight along the span.
  const HistoryTime span = to - from;
  const int stepHours = static_cast<int>(std::max<HistoryTime>(1, (span / kHourMs + 7) / 8));
  QDateTime tick = QDateTime::fromMSecsSinceEpoch(from);
  tick.setTime(QTime(tick.time().hour(), 0));
  while (tick.toMSecsSinceEpoch() < from || tick.time().hour() % stepHours != 0)
    tick = tick.addSecs(3600);
  int lastLabelRight = rect.left();
  for (; tick.toMSecsSinceEpoch() <= to; tick = tick.addSecs(3600LL * stepHours)) {
    const int x = xOf(tick.toMSecsSinceEpoch());
    painter.setPen(kGrid);
    painter.drawLine(x, plot.top(), x, plot.bottom());
    const QString text = tick.toString(QStringLiteral("HH:mm"));
    const int w = metrics.horizontalAdvance(text);
    const int left = std::clamp(x - w / 2, rect.left(), rect.right() - w);
    if (left < lastLabelRight + 4) continue;
    painter.setPen(kLabel);
    painter.drawText(QRect(left, plot.bottom() + 4, w, metrics.height()), Qt::AlignCenter, text);
    lastLabelRight = left + w;
  }

  if (!anyTime) {
    painter.setPen(kLabel);
    painter.drawText(plot, Qt::AlignCenter, QStringLiteral("No response times recorded"));
    painter.restore();
    return;
  }

  // Each point spans its time: the band from its lowest to its highest time,
  // the line at its average; points that follow one another are joined.
  for (const HistorySamplePoint& p : points) {
    if (!p.averageMs || !p.lowMs || !p.highMs) continue;
    // Exactly its span: the see-through bands of neighbours must not overlap.
    const int left = xOf(p.from), right = std::max(xOf(p.to), left + 1);
    const int yHigh = yOf(*p.highMs), yLow = yOf(*p.lowMs);
    painter.fillRect(QRect(QPoint(left, yHigh), QPoint(right - 1, std::max(yLow, yHigh))), kBand);
  }
  painter.setPen(QPen(kLine, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  painter.setClipRect(plot);
  QPolygon line;
  const auto drawLine = [&] {
    if (!line.isEmpty()) painter.drawPolyline(line);
    line.clear();
  };
  const HistorySamplePoint* previous = nullptr;
  for (const HistorySamplePoint& p : points) {
    if (!p.averageMs) {
      drawLine();
      previous = nullptr;
      continue;
    }
    if (previous && previous->to != p.from) drawLine();
    // A lone minute in a day would be a dot: it is drawn a little wider.
    const int left = xOf(p.from), right = std::max(xOf(p.to), left + kMinPointWidth);
    const int y = yOf(*p.averageMs);
    line << QPoint(left, y) << QPoint(right, y);
    previous = &p;
  }
  drawLine();
  painter.restore();
}

HistoryChart::HistoryChart(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(320, 160);
}

void HistoryChart::setPoints(std::vector<HistorySamplePoint> points, HistoryTime from,
                             HistoryTime to) {
  m_points = std::move(points);
  m_from = from;
  m_to = to;
  update();
}

void HistoryChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintResponseChart(p, rect(), m_points, m_from, m_to);
}
