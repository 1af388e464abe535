// The response-time chart of the history window: average response times as
// a lime step line over a pale band from the lowest to the highest time,
// on black like the board, with times along the bottom and milliseconds up
// the left side.
#pragma once

#include <QRect>
#include <QWidget>
#include <vector>

#include "model/HistoryTypes.h"

class QPainter;

// Paints the points (in time order) of [from, to) into rect.
void paintResponseChart(QPainter& painter, const QRect& rect,
                        const std::vector<HistorySamplePoint>& points, HistoryTime from,
                        HistoryTime to);
// Where, within rect, paintResponseChart draws the times themselves (inside
// the axis labels).
QRect responsePlotArea(const QRect& rect);

class HistoryChart : public QWidget {
  Q_OBJECT

 public:
  explicit HistoryChart(QWidget* parent = nullptr);

  void setPoints(std::vector<HistorySamplePoint> points, HistoryTime from, HistoryTime to);
  const std::vector<HistorySamplePoint>& points() const { return m_points; }
  // The plot area in this widget's coordinates.
  QRect plotArea() const { return responsePlotArea(rect()); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<HistorySamplePoint> m_points;
  HistoryTime m_from = 0, m_to = 0;
};
