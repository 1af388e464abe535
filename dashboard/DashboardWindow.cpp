#include "dashboard/DashboardWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGestureEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSwipeGesture>
#include <QTimer>
#include <QWindow>
#include <cmath>

#include "core/CheckThread.h"
#include "render/BoardFrame.h"
#include "render/BoardRenderer.h"
#include "shared/FolderWatcher.h"
#include "shared/X11Window.h"

namespace {
// An upward mouse stroke at least this long (and more up than sideways)
// counts as the upward swipe.
constexpr int kStrokeMinPixels = 100;
}  // namespace

// ---- close button ----

CloseButton::CloseButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(60, 75);
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("Close"));
}

void CloseButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A 40 x 40 picture centred in the button.
  const QRectF box((width() - 40) / 2.0, (height() - 40) / 2.0, 40, 40);
  p.setPen(QPen(Qt::white, 2.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(box.adjusted(2, 2, -2, -2));
  const QPointF c = box.center();
  const double arm = 7.5;
  p.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
  p.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
}

void CloseButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

// ---- the window ----

DashboardWindow::DashboardWindow(QWidget* parent, const std::string& configFile)
    : QWidget(parent), m_configFile(configFile) {
  setWindowTitle(QStringLiteral("Vexilor"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  resize(1340, 930);
  // The board's base font: "Segoe UI" at a character height of 19 pixels,
  // or the system's sans-serif at that size.
  setFont(boardFont(BoardLayout::Dashboard));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  grabGesture(Qt::SwipeGesture);
  grabGesture(Qt::PanGesture);

  m_titleLabel = new QLabel(QStringLiteral("Vexilor"), this);
  QFont title(QStringLiteral("Segoe UI Light"));
  title.setPixelSize(56);
  title.setWeight(QFont::Light);
  m_titleLabel->setFont(title);
  m_titleLabel->setGeometry(120, 42, 230, 74);
  QPalette lp = m_titleLabel->palette();
  lp.setColor(QPalette::WindowText, Qt::white);
  m_titleLabel->setPalette(lp);

  m_bottomBar = new QWidget(this);
  m_bottomBar->setAutoFillBackground(true);
  QPalette bp = m_bottomBar->palette();
  bp.setColor(QPalette::Window, QColor(0x1F, 0x1F, 0x1F));
  m_bottomBar->setPalette(bp);
  m_bottomBar->hide();
  m_closeButton = new CloseButton(m_bottomBar);
  connect(m_closeButton, &CloseButton::clicked, this, &DashboardWindow::quitFromCloseButton);

  // A stalled check thread asks for no repaint: this timer looks for it.
  m_stallTimer = new QTimer(this);
  m_stallTimer->setInterval(1000);
  connect(m_stallTimer, &QTimer::timeout, this, &DashboardWindow::checkStalled);
  m_stallTimer->start();

  setSkipTaskbar(this);
  m_configWatcher = new FolderWatcher(this);
  watchConfigFolder();
  m_configWatcher->setChanges(
      FolderWatcher::ChangeSet{FolderWatcher::Change::FileName, FolderWatcher::Change::LastWrite});
  m_configWatcher->setHandler([this](const std::string&) { requestReload(); });
  m_configWatcher->setActive(true);
  loadFirstConfig();
}

DashboardWindow::~DashboardWindow() { shutdown(); }

void DashboardWindow::loadFirstConfig() {
  // Includes may take their full time limit each: the window shows (an empty
  // board) and answers meanwhile, and a close ends the fetches at once.
  m_loader = std::jthread([this](std::stop_token stop) {
    Settings settings;
    std::string error;
    try {
      settings = loadConfig(m_list, m_configFile, stop);  // the first run copies the sample here
    } catch (const std::exception& e) {
      error = e.what();
      settings.configFile = m_configFile.empty() ? perUserConfigFile() : m_configFile;
      settings.requestedFile = m_configFile;
    }
    if (stop.stop_requested()) return;
    // The queued call is dropped when the window is gone; the orderly stop
    // joins this thread first, so the window exists while it is posted.
    m_checks.post([this, settings, error] { firstLoadDone(settings, error); });
  });
}

void DashboardWindow::firstLoadDone(const Settings& settings, const std::string& error) {
  if (m_closed) return;
  if (m_loader.joinable()) m_loader.join();  // it has posted this call and ends now
  m_settings = settings;
  m_firstLoadFinished = true;
  m_checks.setLoadedNotify(settings.notify);
  // On the first run the folder only exists now that the loader made it.
  watchConfigFolder();
  update();  // the loaded board, before the first results
  if (!error.empty()) showErrorBox(QString::fromStdString(error), {});
  // A first paint that came before the load left the thread to this call.
  if (!m_firstPaint) startCheckThread();
}

void DashboardWindow::watchConfigFolder() {
  if (m_configWatcher) m_configWatcher->setFolder(watchedConfigFolder(m_configFile));
}

void DashboardWindow::startCheckThread() {
  if (!m_firstLoadFinished || m_checks.started() || m_closed) return;
  m_checks.start(
      m_settings, [this] { update(); },
      [this](std::shared_ptr<ProbeErrorReport> report) { showReport(std::move(report)); });
}

void DashboardWindow::showReport(std::shared_ptr<ProbeErrorReport> report) {
  // On the main thread; closing the box releases a waiting check thread.
  showErrorBox(QString::fromStdString(report->text()), [report] { report->acknowledge(); });
}

void DashboardWindow::showErrorBox(const QString& text, std::function<void()> finished) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Vexilor"), text,
                              QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Not window-modal: a modal box would make the window system's close
  // request for the window be ignored while it is open.
  box->setWindowModality(Qt::NonModal);
  if (finished) connect(box, &QMessageBox::finished, box, std::move(finished));
  box->show();
}

void DashboardWindow::checkStalled() {
  if (m_checks.lookForStall()) update();
}

void DashboardWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool first = m_firstPaint && !m_closed;
  if (first) {
    m_firstPaint = false;
    startCheckThread();
  }
  BoardOptions options;
  options.layout = BoardLayout::Dashboard;
  options.windowLeft = x();
  options.width = width();
  options.height = height();
  options.boardTop = kBoardTop;
  options.closing = &m_closing;
  // Grey until the check thread has ended its first pass. The state shown
  // changes only when it differs, so a new colour costs one more paint.
  const BoardState state = paintBoard(p, m_list.snapshot(), options, m_shownState,
                                      m_checks.firstPassDone(), m_checks.stalledText());
  if (first) traceFirstPaint();
  if (state != m_shownState) {
    m_shownState = state;
    update();
  }
}

void DashboardWindow::resizeEvent(QResizeEvent*) { layoutBottomBar(); }

void DashboardWindow::layoutBottomBar() {
  m_bottomBar->setGeometry(0, height() - kBottomBarHeight, width(), kBottomBarHeight);
  m_closeButton->move(m_bottomBar->width() - m_closeButton->width(), 0);
}

QColor DashboardWindow::stateBarColor() const {
  return QColor(QRgb(::stateBarColor(m_shownState)));
}

QColor DashboardWindow::backgroundColor() const {
  return QColor(QRgb(boardBackground(BoardLayout::Dashboard, m_shownState)));
}

bool DashboardWindow::bottomBarVisible() const { return m_bottomBar->isVisible(); }

void DashboardWindow::setBottomBarVisible(bool visible) {
  if (!visible) {
    m_bottomBar->hide();
  } else {
    m_bottomBar->show();
    m_bottomBar->raise();
  }
}

void DashboardWindow::toggleBottomBar() { setBottomBarVisible(m_bottomBar->isHidden()); }

void DashboardWindow::keyPressEvent(QKeyEvent* e) {
  // Escape toggles the bottom bar; any other key, modifiers alone too, hides it.
  if (e->key() == Qt::Key_Escape)
    toggleBottomBar();
  else
    setBottomBarVisible(false);
  if ((e->modifiers() & Qt::ControlModifier) && e->key() == Qt::Key_PageDown) moveToNextMonitor();
}

int nextMonitorIndex(const QPoint& corner, const QList<QRect>& monitors) {
  if (monitors.size() < 2) return -1;
  // The monitor nearest to the corner (distance 0 when it lies inside).
  int index = 0;
  long long best = -1;
  for (int i = 0; i < monitors.size(); ++i) {
    const QRect& g = monitors[i];
    const int dx = corner.x() < g.left()    ? g.left() - corner.x()
                   : corner.x() > g.right() ? corner.x() - g.right()
                                            : 0;
    const int dy = corner.y() < g.top()      ? g.top() - corner.y()
                   : corner.y() > g.bottom() ? corner.y() - g.bottom()
                                             : 0;
    const long long d = 1LL * dx * dx + 1LL * dy * dy;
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
  if (full) showNormal();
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
    if (auto* swipe = static_cast<QSwipeGesture*>(ge->gesture(Qt::SwipeGesture));
        swipe && swipe->state() == Qt::GestureFinished) {
      if (swipe->verticalDirection() == QSwipeGesture::Up &&
          swipe->horizontalDirection() == QSwipeGesture::NoDirection)
        toggleBottomBar();
      else
        setBottomBarVisible(false);
    } else if (QGesture* pan = ge->gesture(Qt::PanGesture);
               pan && pan->state() == Qt::GestureStarted) {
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
    if (-d.y() >= kStrokeMinPixels && std::abs(d.x()) < -d.y()) toggleBottomBar();
  }
  QWidget::mouseReleaseEvent(e);
}

void DashboardWindow::requestReload() {
  m_checks.requestReload();  // taken by the thread when the first paint starts it
}

void DashboardWindow::closeEvent(QCloseEvent* e) {
  shutdown();
  e->accept();  // closing is never refused
}

void DashboardWindow::shutdown() {
  if (m_closed) return;
  m_closed = true;
  // Open error boxes go first: none may keep the program alive or wait.
  for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) box->close();
  if (m_loader.joinable()) {
    m_loader.request_stop();  // ends include fetches in progress
    m_loader.join();
  }
  m_stallTimer->stop();
  if (m_configWatcher) m_configWatcher->setActive(false);
  m_closing = true;
  m_checks.stop();
  delete m_configWatcher;
  m_configWatcher = nullptr;
  m_list.replace({});
}

void DashboardWindow::quitFromCloseButton() {
  // The same orderly stop as a close request, then the program ends.
  shutdown();
  QApplication::quit();
}
