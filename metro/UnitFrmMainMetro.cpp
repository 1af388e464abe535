#include "metro/UnitFrmMainMetro.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGestureEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSwipeGesture>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/UnitLibCheckThread.h"
#include "core/UnitLibUtils.h"
#include "core/UnitLoadConfig.h"
#include "metro/X11Window.h"
#include "render/BoardFrame.h"
#include "render/QtCanvas.h"
#include "render/UnitRender.h"
#include "shared/NFileWatcher.h"

TFrmMainMetro* FrmMainMetro = nullptr;

namespace {
// An upward mouse stroke at least this long (and more up than sideways)
// counts as the upward swipe.
constexpr int kStrokeMinPixels = 100;
}  // namespace

// ---- close button ----

TCloseButton::TCloseButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(60, 75);
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("Close"));
}

void TCloseButton::paintEvent(QPaintEvent*) {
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

void TCloseButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

// ---- the window ----

TFrmMainMetro::TFrmMainMetro(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Vexilor"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  resize(1340, 930);
  // The board's base font: "Segoe UI" at a character height of 19 pixels,
  // or the system's sans-serif at that size.
  setFont(BoardFont(blDashboard));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  grabGesture(Qt::SwipeGesture);
  grabGesture(Qt::PanGesture);

  Label1 = new QLabel(QStringLiteral("Vexilor"), this);
  QFont title(QStringLiteral("Segoe UI Light"));
  title.setPixelSize(56);
  title.setWeight(QFont::Light);
  Label1->setFont(title);
  Label1->setGeometry(120, 42, 230, 74);
  QPalette lp = Label1->palette();
  lp.setColor(QPalette::WindowText, Qt::white);
  Label1->setPalette(lp);

  AppBar = new QWidget(this);
  AppBar->setAutoFillBackground(true);
  QPalette bp = AppBar->palette();
  bp.setColor(QPalette::Window, QColor(0x1F, 0x1F, 0x1F));
  AppBar->setPalette(bp);
  AppBar->hide();
  CloseButton = new TCloseButton(AppBar);
  connect(CloseButton, &TCloseButton::clicked, this, &TFrmMainMetro::CloseButtonClick);

  FrmMainMetro = this;
  FormCreate();
}

TFrmMainMetro::~TFrmMainMetro() {
  FormCloseQuery();
  if (FrmMainMetro == this) FrmMainMetro = nullptr;
}

void TFrmMainMetro::FormCreate() {
  LoopCounter = 0;
  SetSkipTaskbar(this);
  ServiceList = std::make_unique<TServiceList>();
  FConfigWatcher = new TNFileWatcher(this);
  WatchConfigFolder();
  FConfigWatcher->SetNotifyFilter(TNotifyFilter{TFileSysNotify::FILE_NAME, TFileSysNotify::LAST_WRITE});
  FConfigWatcher->SetOnFileSysChange(
      [this](TFileWaitThread* s, const std::string& d) { UpdateINIItem(s, d); });
  FConfigWatcher->SetActive(true);
  AppClosing = false;
  FFirstPaint = true;
  DisplayErrorsOnly = false;
  // The board starts below the title even when the load below fails.
  BoardTop = kBoardTop;
  try {
    LoadConfig();
  } catch (const EConfigError& e) {
    QMessageBox::critical(this, QStringLiteral("Vexilor"), QString::fromStdString(e.what()));
  }
  // On the first run the folder only exists now that the loader made it.
  WatchConfigFolder();
}

void TFrmMainMetro::WatchConfigFolder() {
  if (FConfigWatcher) FConfigWatcher->SetMonitoredDirectory(GetProductFolder());
}

void TFrmMainMetro::StartCheckThread() {
  FCheckThread = std::make_unique<TCheckThread>();
  FCheckThread->SetDiagnosticReporter(
      [this](std::shared_ptr<TDiagnosticReport> r) { ShowDiagnosticReport(std::move(r)); });
  FCheckThread->Init(ServiceList.get(), OptionTimeout.load(), [this] { OnRepaint(); });
  if (FReloadPending) FCheckThread->UpdateIniFile = true;  // Init clears the flag
}

void TFrmMainMetro::ShowDiagnosticReport(std::shared_ptr<TDiagnosticReport> report) {
  // Called on the check thread: the box is shown on the main thread, without
  // a nested event loop; closing it releases a waiting check thread.
  QMetaObject::invokeMethod(
      this,
      [this, report] {
        if (FClosed || report->Abandoned()) return;
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Vexilor"),
                                    QString::fromStdString(report->Text()), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, box, [report] { report->Acknowledge(); });
        box->open();
      },
      Qt::QueuedConnection);
}

void TFrmMainMetro::OnRepaint() {
  // Runs on the check thread: only queue a repaint on the main thread. The
  // queued call is dropped when the window is gone.
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void TFrmMainMetro::paintEvent(QPaintEvent*) {
  QPainter p(this);
  FormPaint(p);
}

void TFrmMainMetro::FormPaint(QPainter& p) {
  const bool first = FFirstPaint && !FClosed;
  if (first) {
    FFirstPaint = false;
    StartCheckThread();
  }
  PaintBoardFrame(p, blDashboard, size(), FShownDown);
  if (ServiceList) {
    TQtCanvas canvas(p);
    RenderBoard(blDashboard, TBoardWindow{x(), width(), height()}, canvas);
  }
  if (first && qEnvironmentVariableIsSet("VEXILOR_TRACE_STARTUP")) {
    // For start-up measurements: when the first board was drawn (realtime clock).
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::fprintf(stderr, "first-paint-ns %lld\n", ts.tv_sec * 1000000000LL + ts.tv_nsec);
  }
  // The state indication; each colour changes only when it differs, so a new
  // background costs one more paint and no more.
  const bool down = AnyDown.load();
  if (down != FShownDown) {
    FShownDown = down;
    update();
  }
}

void TFrmMainMetro::resizeEvent(QResizeEvent*) { LayoutAppBar(); }

void TFrmMainMetro::LayoutAppBar() {
  AppBar->setGeometry(0, height() - kAppBarHeight, width(), kAppBarHeight);
  CloseButton->move(AppBar->width() - CloseButton->width(), 0);
}

QColor TFrmMainMetro::ColorShapeColor() const { return QColor(QRgb(FShownDown ? clRed : clLime)); }

QColor TFrmMainMetro::BackgroundColor() const {
  return QColor(QRgb(BoardBackground(blDashboard, FShownDown)));
}

bool TFrmMainMetro::AppBarShown() const { return AppBar->isVisible(); }

void TFrmMainMetro::ShowAppBar(int Mode) {
  if (Mode == -1) Mode = AppBar->isHidden() ? 1 : 0;
  if (Mode == 0) {
    AppBar->hide();
  } else {
    AppBar->show();
    AppBar->raise();
  }
}

void TFrmMainMetro::keyPressEvent(QKeyEvent* e) { FormKeyDown(e->key(), e->modifiers()); }

void TFrmMainMetro::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
  ShowAppBar(Key == Qt::Key_Escape ? -1 : 0);
  if ((Shift & Qt::ControlModifier) && Key == Qt::Key_PageDown) MoveToNextMonitor();
}

int NextMonitorIndex(const QPoint& corner, const QList<QRect>& monitors) {
  if (monitors.size() < 2) return -1;
  // The monitor nearest to the corner (distance 0 when it lies inside).
  int index = 0;
  long long best = -1;
  for (int i = 0; i < monitors.size(); ++i) {
    const QRect& g = monitors[i];
    const int dx = corner.x() < g.left() ? g.left() - corner.x()
                   : corner.x() > g.right() ? corner.x() - g.right() : 0;
    const int dy = corner.y() < g.top() ? g.top() - corner.y()
                   : corner.y() > g.bottom() ? corner.y() - g.bottom() : 0;
    const long long d = 1LL * dx * dx + 1LL * dy * dy;
    if (best < 0 || d < best) {
      best = d;
      index = i;
    }
  }
  return (index + 1) % static_cast<int>(monitors.size());
}

void TFrmMainMetro::MoveToNextMonitor() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QList<QRect> monitors;
  for (QScreen* s : screens) monitors.push_back(s->geometry());
  const int next = NextMonitorIndex(frameGeometry().topLeft(), monitors);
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

bool TFrmMainMetro::event(QEvent* e) {
  if (e->type() == QEvent::Gesture) {
    auto* ge = static_cast<QGestureEvent*>(e);
    if (auto* swipe = static_cast<QSwipeGesture*>(ge->gesture(Qt::SwipeGesture));
        swipe && swipe->state() == Qt::GestureFinished) {
      ShowAppBar(swipe->verticalDirection() == QSwipeGesture::Up &&
                         swipe->horizontalDirection() == QSwipeGesture::NoDirection
                     ? -1
                     : 0);
    } else if (QGesture* pan = ge->gesture(Qt::PanGesture);
               pan && pan->state() == Qt::GestureStarted) {
      ShowAppBar(0);
    }
    // Not marked as handled: the gesture goes on to whoever else wants it.
  }
  return QWidget::event(e);
}

void TFrmMainMetro::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    FStroke = true;
    FStrokeStart = e->position().toPoint();
  }
  QWidget::mousePressEvent(e);
}

void TFrmMainMetro::mouseReleaseEvent(QMouseEvent* e) {
  if (FStroke && e->button() == Qt::LeftButton) {
    FStroke = false;
    const QPoint d = e->position().toPoint() - FStrokeStart;
    if (-d.y() >= kStrokeMinPixels && std::abs(d.x()) < -d.y()) ShowAppBar(-1);
  }
  QWidget::mouseReleaseEvent(e);
}

void TFrmMainMetro::UpdateINIItem(TFileWaitThread*, const std::string&) {
  if (FCheckThread)
    FCheckThread->UpdateIniFile = true;
  else
    FReloadPending = true;  // taken by the thread when the first paint starts it
}

void TFrmMainMetro::closeEvent(QCloseEvent* e) {
  FormCloseQuery();
  e->accept();  // closing is never refused
}

void TFrmMainMetro::FormCloseQuery() {
  if (FClosed) return;
  FClosed = true;
  if (FConfigWatcher) FConfigWatcher->SetActive(false);
  DelayAbort = true;
  AppClosing = true;
  if (FCheckThread) {
    FCheckThread->SetOnRepaint(nullptr);
    FCheckThread->RequestStop();
    FCheckThread->Join();
    FCheckThread.reset();
  }
  delete FConfigWatcher;
  FConfigWatcher = nullptr;
  ServiceList.reset();
}

void TFrmMainMetro::CloseButtonClick() {
  // The same orderly stop as a close request, then the program ends.
  FormCloseQuery();
  QApplication::quit();
}
