/*
 * Button pictures are drawn with QPainter into transparent pixmaps and bundled into a QIcon.
 * sideBarIcon asks glyphPixmap for ratios 1 and 2, and glyphPixmap calls drawGlyph in 14-unit
 * logical coordinates. Every glyph is drawn around the centre (s/2, s/2).
 */
#include "sidebar/SideBarIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <numbers>

namespace {

void drawGlyph(QPainter& p, SideBarGlyph glyph, double s) {
  QPen pen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c(s / 2, s / 2);
  switch (glyph) {
    case SideBarGlyph::Close: {
      // At s 14 each arm of the cross reaches 4.2 pixels from the centre.
      const double a = s * 0.3;
      p.drawLine(c + QPointF(-a, -a), c + QPointF(a, a));
      p.drawLine(c + QPointF(-a, a), c + QPointF(a, -a));
      break;
    }
    case SideBarGlyph::About: {
      // An "i" in a ring.
      p.drawEllipse(c, s / 2 - 1, s / 2 - 1);
      p.drawLine(c + QPointF(0, -0.5), c + QPointF(0, s * 0.27));
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawEllipse(c + QPointF(0, -s * 0.24), 1.0, 1.0);
      break;
    }
    case SideBarGlyph::Settings: {
      // A cog: a ring with eight teeth around a hole.
      QPainterPath cog;
      const int teeth = 8;
      const double outer = s / 2 - 0.5, inner = s * 0.34;
      // Sixteen steps of 22.5 degrees alternate the outer radius (even i, a tooth) and the inner
      // one; at s 14 those are 6.5 and 4.76, joined by radial lines where the radius changes.
      for (int i = 0; i < teeth * 2; ++i) {
        const double r = i % 2 == 0 ? outer : inner;
        for (int k = 0; k < 2; ++k) {
          // Each of the 16 segments runs along an arc at its own radius.
          const double angle = (i + k) * std::numbers::pi / teeth;
          const QPointF pt = c + QPointF(r * std::cos(angle), r * std::sin(angle));
          if (i == 0 && k == 0)
            cog.moveTo(pt);
          else
            cog.lineTo(pt);
        }
      }
      cog.closeSubpath();
      cog.addEllipse(c, s * 0.14, s * 0.14);
      // Odd-even filling turns the inner circle, radius 1.96 at s 14, into a hole.
      cog.setFillRule(Qt::OddEvenFill);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::white);
      p.drawPath(cog);
      break;
    }
  }
}

QPixmap glyphPixmap(SideBarGlyph glyph, int ratio) {
  QPixmap pixmap(kSideBarIconSize * ratio, kSideBarIconSize * ratio);
  // With the ratio set, the painter's coordinates stay 14 units wide at either resolution.
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  drawGlyph(p, glyph, kSideBarIconSize);
  return pixmap;
}

}  // namespace

QIcon sideBarIcon(SideBarGlyph glyph) {
  QIcon icon;
  // One picture per ratio, each drawn at its own resolution (no scaling).
  for (int ratio : {1, 2}) icon.addPixmap(glyphPixmap(glyph, ratio));
  return icon;
}
