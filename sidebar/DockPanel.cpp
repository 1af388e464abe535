#include "sidebar/DockPanel.h"

#include <QPainter>

#include "render/BoardFrame.h"
#include "render/BoardRenderer.h"
#include "render/QtCanvas.h"
#include "shared/X11Window.h"
#include "sidebar/SideBarWindow.h"

DockPanel::DockPanel(SideBarWindow* sideBar)
    // A tool window is transient for the side bar. It opens under the
    // pointer: keys stay where the user is typing.
    : QWidget(sideBar, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      m_sideBar(sideBar) {
  setWindowTitle(QStringLiteral("Vexilor"));
  setWindowOpacity(kOpacity);
  setFont(boardFont(BoardLayout::DockPanel));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Its place and size follow the side bar each time it is shown.
  resize(225, 483);
}

void DockPanel::showEvent(QShowEvent*) {
  // Before each map: the window manager forgets the states on every unmap.
  setSkipTaskbar(this);
}

void DockPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintBoardFrame(p, BoardLayout::DockPanel, size(), BoardState::Up);
  QtCanvas canvas(p);
  BoardOptions options;
  options.layout = BoardLayout::DockPanel;
  options.windowLeft = x();
  options.width = width();
  options.height = height();
  options.boardTop = SideBarWindow::kBoardTop;
  options.errorsOnly = m_sideBar->errorsOnly();
  options.autoHide = m_sideBar->autoHide();
  options.closing = &m_sideBar->closingFlag();
  renderBoard(m_sideBar->watchList().snapshot(), options, canvas);
}
