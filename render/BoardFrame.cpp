#include "render/BoardFrame.h"

#include <QFontDatabase>

#include "render/QtCanvas.h"

QFont BoardFont(TBoardLayout layout) {
  const bool dashboard = layout == blDashboard;
  const QString face = dashboard ? QStringLiteral("Segoe UI") : QStringLiteral("Tahoma");
  QFont font;
  font.setStyleHint(QFont::SansSerif);
  font.setFamily(QFontDatabase::hasFamily(face) ? face : QStringLiteral("Sans Serif"));
  font.setPixelSize(dashboard ? 19 : 11);
  return font;
}

int BoardTopOf(TBoardLayout layout) { return layout == blDashboard ? 140 : 32; }

int StateBarWidth(TBoardLayout layout) {
  switch (layout) {
    case blDashboard:
      return 25;
    case blSideBar:
      return 5;
    case blDockPanel:
      break;
  }
  return 0;
}

TColor BoardBackground(TBoardLayout layout, bool anyDown) {
  return anyDown && layout != blDockPanel ? clBoardDownBackground : clBlack;
}

void PaintBoardFrame(QPainter& painter, TBoardLayout layout, QSize size, bool anyDown) {
  painter.fillRect(QRect(QPoint(0, 0), size), QColor(QRgb(BoardBackground(layout, anyDown))));
  if (const int bar = StateBarWidth(layout); bar > 0)
    painter.fillRect(QRect(0, 0, bar, size.height()), QColor(QRgb(anyDown ? clRed : clLime)));
}

QImage RenderBoardImage(TBoardLayout layout, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  BoardTop = BoardTopOf(layout);
  const TBoardWindow window{0, size.width(), size.height()};
  // Like a window: paint with the last state, and once more when the drawing
  // found the state changed.
  bool shown = false;
  for (int paint = 0; paint < 2; ++paint) {
    QPainter painter(&image);
    PaintBoardFrame(painter, layout, size, shown);
    painter.setFont(BoardFont(layout));
    TQtCanvas canvas(painter);
    RenderBoard(layout, window, canvas);
    if (AnyDown == shown) break;
    shown = AnyDown;
  }
  return image;
}
