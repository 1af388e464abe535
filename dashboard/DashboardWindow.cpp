/*
 * Shows the board full-screen in a frameless window and keeps its extras in step with the board.
 * BoardSession paints the board and emits changed, which repaints only the changed rows when it
 * can; after each paint the title and bottom bar are scaled to match the board. The bottom bar and
 * its close button are shown or hidden by Escape, an upward swipe or an upward mouse stroke, and
 * Ctrl+PageDown moves the window to the next monitor. Closing the window and pressing the close
 * button both stop the session first.
 */
#include "dashboard/DashboardWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGestureEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSwipeGesture>
#include <QWindow>
#include <cmath>
#include <cstdio>

#include "desktop/X11Desktop.h"

namespace {
// An upward mouse stroke at least this long (and more up than sideways)
// counts as the upward swipe.
constexpr int kStrokeMinPixels = 100;
}  // namespace

// ---- close button ----

CloseButton::CloseButton(QWidget* parent) : QWidget(parent) {
  // The size at scale 1; setScale replaces it once the board has been drawn.
  setFixedSize(60, 75);
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("Close (Enter)"));
  setAccessibleName(QStringLiteral("Close"));
}

void CloseButton::setScale(double scale) {
  m_scale = scale;
  // Rounded, not truncated: at scale 1.5 the button is 90 x 113, since 75 × 1.5 = 112.5 rounds up.
  setFixedSize(static_cast<int>(std::lround(60 * scale)), static_cast<int>(std::lround(75 * scale)));
  update();
}

void CloseButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A 40 x 40 picture centred in the button, at the board's scale.
  const double side = 40 * m_scale;
  // At scale 1 in a 60 x 75 button the box spans from (10, 17.5) to (50, 57.5).
  const QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  p.setPen(QPen(Qt::white, 2.5 * m_scale));
  p.setBrush(Qt::NoBrush);
  // Inset by 2 × scale so that the 2.5-wide pen stays inside the box.
  p.drawEllipse(box.adjusted(2 * m_scale, 2 * m_scale, -2 * m_scale, -2 * m_scale));
  const QPointF c = box.center();
  const double arm = 7.5 * m_scale;
  p.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
  p.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
}

void CloseButton::mouseReleaseEvent(QMouseEvent* e) {
  // Only a release inside the button counts, so dragging off it before letting go cancels the
  // click.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

// ---- the window ----

DashboardWindow::DashboardWindow(QWidget* parent, const std::string& configFile)
    : QWidget(parent), m_session(configFile, this) {
  setWindowTitle(QStringLiteral("Vexilor Metro"));
  // The dashboard has no menu: the hint names the file to edit.
  m_session.setFirstRunHint(QStringLiteral("Edit the configuration: {file}"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  resize(1340, 930);
  setFont(boardFont(BoardLayout::Dashboard));
  // Qt does not clear the background before paintEvent, so the session's paint has to cover the
  // whole update rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  m_rowTips = new BoardRowTips(this, m_session, BoardLayout::Dashboard);
  m_dialogs = new BoardDialogs(m_session, this);
  m_dialogs->connectRows(m_rowTips);
  setFocusPolicy(Qt::StrongFocus);
  // Grabbed so that event() receives swipe and pan gestures.
  grabGesture(Qt::SwipeGesture);
  grabGesture(Qt::PanGesture);

  m_titleLabel = new QLabel(QStringLiteral("Vexilor"), this);
  m_titleLabel->setFont(sansSerifFont(56, QFont::Light));
  // Scale-1 geometry; layoutForScale replaces it at other scales.
  m_titleLabel->setGeometry(120, 42, 230, 74);
  QPalette lp = m_titleLabel->palette();
  lp.setColor(QPalette::WindowText, Qt::white);
  m_titleLabel->setPalette(lp);

  m_bottomBar = new QWidget(this);
  m_bottomBar->setAutoFillBackground(true);
  QPalette bp = m_bottomBar->palette();
  bp.setColor(QPalette::Window, QColor(0x1F, 0x1F, 0x1F));
  m_bottomBar->setPalette(bp);
  // Hidden at first; its geometry is set on each resize and each scale change.
  m_bottomBar->hide();
  m_closeButton = new CloseButton(m_bottomBar);
  connect(m_closeButton, &CloseButton::clicked, this, &DashboardWindow::quitFromCloseButton);

  // Called before the window is shown, while the state can still be set ahead of mapping.
  setSkipTaskbar(this);
  // Only the rows whose results changed, when nothing else did.
  connect(&m_session, &BoardSession::changed, this, [this] {
    if (const auto rows = m_session.changedRegion(BoardLayout::Dashboard))
      update(*rows);
    else
      update();
  });
}

DashboardWindow::~DashboardWindow() { m_session.stop(); }

void DashboardWindow::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  m_session.paint(p, *this, BoardLayout::Dashboard, false, false, e->rect());
  m_rowTips->paintFocus(p);
  if (m_tracePaints) std::fprintf(stderr, "paint\n");
  // The title and the bottom bar follow the board's scale, placed after this paint.
  if (m_session.painted(BoardLayout::Dashboard).scale != m_titleScale)
    QMetaObject::invokeMethod(this, &DashboardWindow::layoutForScale, Qt::QueuedConnection);
}

void DashboardWindow::layoutForScale() {
  const double s = m_session.painted(BoardLayout::Dashboard).scale;
  // Several queued calls can pile up before the first one runs; the later ones stop here.
  if (s == m_titleScale) return;
  m_titleScale = s;
  // The font size is truncated: at scale 1.5 it is 84 points.
  m_titleLabel->setFont(sansSerifFont(static_cast<int>(56 * s), QFont::Light));
  m_titleLabel->setGeometry(static_cast<int>(120 * s), static_cast<int>(42 * s),
                            static_cast<int>(230 * s), static_cast<int>(74 * s));
  m_closeButton->setScale(s);
  layoutBottomBar();
}

void DashboardWindow::resizeEvent(QResizeEvent*) { layoutBottomBar(); }

void DashboardWindow::layoutBottomBar() {
  // At scale 1.5 the bar is 113 pixels high (75 × 1.5 = 112.5, rounded up), and it spans the
  // window's width.
  const int h = static_cast<int>(std::lround(kBottomBarHeight * m_titleScale));
  m_bottomBar->setGeometry(0, height() - h, width(), h);
  // The close button sits at the bar's right edge.
  m_closeButton->move(m_bottomBar->width() - m_closeButton->width(), 0);
}

bool DashboardWindow::bottomBarVisible() const { return m_bottomBar->isVisible(); }

void DashboardWindow::setBottomBarVisible(bool visible) {
  if (!visible) {
    m_bottomBar->hide();
  } else {
    m_bottomBar->show();
    // Raised so that it lies above the board's other child widgets.
    m_bottomBar->raise();
  }
}

// isHidden is true only after an explicit hide, so each call flips the bar between shown and
// hidden.
void DashboardWindow::toggleBottomBar() { setBottomBarVisible(m_bottomBar->isHidden()); }

void DashboardWindow::keyPressEvent(QKeyEvent* e) {
  // While the bottom bar shows, Enter or Space presses its close button.
  const bool press = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter ||
                     e->key() == Qt::Key_Space;
  // Only the keypad modifier is allowed, since keypad Enter carries it; Shift+Enter and the like
  // do not close.
  if (press && !(e->modifiers() & ~Qt::KeypadModifier) && bottomBarVisible()) {
    quitFromCloseButton();
    return;
  }
  // Escape toggles the bottom bar; any other key, modifiers alone too, hides it.
  if (e->key() == Qt::Key_Escape)
    toggleBottomBar();
  else
    setBottomBarVisible(false);
  // The else branch above has already hidden the bar before the move.
  if ((e->modifiers() & Qt::ControlModifier) && e->key() == Qt::Key_PageDown) moveToNextMonitor();
}

int nextMonitorIndex(const QPoint& corner, const QList<QRect>& monitors) {
  // With one monitor, or none, there is nowhere to move to.
  if (monitors.size() < 2) return -1;
  // The monitor nearest to the corner (distance 0 when it lies inside).
  int index = 0;
  long long best = -1;
  for (int i = 0; i < monitors.size(); ++i) {
    const QRect& g = monitors[i];
    // QRect's right() and bottom() are the last pixel inside, so a corner on that pixel still
    // counts as distance 0.
    const int dx = corner.x() < g.left()    ? g.left() - corner.x()
                   : corner.x() > g.right() ? corner.x() - g.right()
                                            : 0;
    const int dy = corner.y() < g.top()      ? g.top() - corner.y()
                   : corner.y() > g.bottom() ? corner.y() - g.bottom()
                                             : 0;
    // Squares are summed in 64 bits so that large coordinates cannot overflow.
    const long long d = 1LL * dx * dx + 1LL * dy * dy;
    // On a tie the earlier monitor wins. Example: corner (1930, 10) with monitors at x 0 and x
    // 1920, both 1920 wide, gives distance 0 for the second, so index 1 and the result wraps to 0.
    if (best < 0 || d < best) {
      best = d;
      index = i;
    }
  }
  return (index + 1) % static_cast<int>(monitors.size());
}

void DashboardWindow::moveToNextMonitor() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QList<QRect> monitors;
  for (QScreen* s : screens) monitors.push_back(s->geometry());
  const int next = nextMonitorIndex(frameGeometry().topLeft(), monitors);
  if (next < 0) return;
  QScreen* screen = screens[next];
  const bool full = isFullScreen();
  // Leaves full screen before the move, then fills the new screen afterwards.
  if (full) showNormal();
  // windowHandle is null until the native window exists.
  if (windowHandle()) windowHandle()->setScreen(screen);
  move(screen->geometry().topLeft());
  if (full) {
    setGeometry(screen->geometry());
    showFullScreen();
  }
}

bool DashboardWindow::event(QEvent* e) {
  if (e->type() == QEvent::Gesture) {
    auto* ge = static_cast<QGestureEvent*>(e);
    // Only a finished swipe acts; swipes that are still in progress are ignored.
    if (auto* swipe = static_cast<QSwipeGesture*>(ge->gesture(Qt::SwipeGesture));
        swipe && swipe->state() == Qt::GestureFinished) {
      // A straight upward swipe toggles the bar; a swipe in any other direction hides it.
      if (swipe->verticalDirection() == QSwipeGesture::Up &&
          swipe->horizontalDirection() == QSwipeGesture::NoDirection)
        toggleBottomBar();
      else
        setBottomBarVisible(false);
    } else if (QGesture* pan = ge->gesture(Qt::PanGesture);
               pan && pan->state() == Qt::GestureStarted) {
      // The start of a pan hides the bar.
      setBottomBarVisible(false);
    }
    // Not marked as handled: the gesture goes on to whoever else wants it.
  }
  return QWidget::event(e);
}

void DashboardWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    m_stroke = true;
    m_strokeStart = e->position().toPoint();
  }
  QWidget::mousePressEvent(e);
}

void DashboardWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (m_stroke && e->button() == Qt::LeftButton) {
    m_stroke = false;
    const QPoint d = e->position().toPoint() - m_strokeStart;
    // Example: a press at (500, 800) and a release at (540, 650) give d = (40, −150); 150 ≥ 100
    // and 40 < 150, so the bar toggles.
    if (-d.y() >= kStrokeMinPixels && std::abs(d.x()) < -d.y()) toggleBottomBar();
  }
  QWidget::mouseReleaseEvent(e);
}

void DashboardWindow::closeEvent(QCloseEvent* e) {
  // Stops the session before the window goes, as the destructor does.
  m_session.stop();
  e->accept();  // closing is never refused
}

void DashboardWindow::quitFromCloseButton() {
  // The same orderly stop as a close request, then the program ends.
  m_session.stop();
  // Ends the event loop right away instead of waiting for a close event.
  QApplication::quit();
}
