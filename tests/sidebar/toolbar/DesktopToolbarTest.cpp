// The desktop toolbar without X11 (the offscreen platform): no reservation,
// only the window placed at the edge of the primary screen's available area.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>

#include "sidebar/DesktopToolbar.h"

namespace {

TEST(DesktopToolbarOffscreenTest, PlacesTheWindowAtTheEdgeOfTheAvailableArea) {
  if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "for platforms without X11";
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget window;
  DesktopToolbar toolbar(&window);
  EXPECT_FALSE(toolbar.isX11());
  QSignalSpy moved(&toolbar, &DesktopToolbar::geometryChanged);

  toolbar.setEdge(DockEdge::Right);
  toolbar.setWidths(120, 120);
  window.show();
  const QRect right(area.right() + 1 - 120, area.top(), 120, area.height());
  EXPECT_EQ(toolbar.dockedGeometry(), right);
  EXPECT_EQ(window.geometry(), right);
  ASSERT_FALSE(moved.isEmpty());
  EXPECT_EQ(moved.last().at(0).toRect(), right);

  toolbar.beginDrag();
  toolbar.dragTo(area.topLeft() + QPoint(2, area.height() / 2));
  toolbar.endDrag();
  EXPECT_EQ(toolbar.edge(), DockEdge::Left);
  EXPECT_EQ(window.geometry(), QRect(area.left(), area.top(), 120, area.height()));
}

}  // namespace
