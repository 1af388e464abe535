#include "sidebar/DockPanel.h"

#include <QPaintEvent>
#include <QPainter>

#include "board/BoardRowTips.h"
#include "desktop/X11Desktop.h"
#include "render/BoardFrame.h"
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
  m_rowTips = new BoardRowTips(this, sideBar->session(), BoardLayout::DockPanel);
}

void DockPanel::showEvent(QShowEvent*) {
  // Before each map: the window manager forgets the states on every unmap.
  setSkipTaskbar(this);
}

void DockPanel::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  m_sideBar->session().paint(p, *this, BoardLayout::DockPanel, m_sideBar->errorsOnly(),
                             m_sideBar->autoHide(), e->rect());
  m_rowTips->paintFocus(p);
}
