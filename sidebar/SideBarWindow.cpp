#include "sidebar/SideBarWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "desktop/XdgAutostart.h"
#include "dialogs/AboutDialog.h"
#include "sidebar/DesktopToolbar.h"
#include "sidebar/DockPanel.h"
#include "sidebar/SideBarIcons.h"

namespace {
// The name of the autostart entry.
const char* const kAutostartName = "Vexilor";
// Design places: the buttons' centres, the caption's and the label's corners.
constexpr int kSettingsCentre = 147;
constexpr int kAboutCentre = 171;
constexpr int kCloseCentre = 195;
constexpr int kButtonTop = 1;
const QPoint kCaptionPos(20, 5);
constexpr int kDiagnosticsLeft = 8;
// Where the settings menu opens, relative to the window's top-left corner.
const QPoint kMenuOffset(10, 32);

QToolButton* makeButton(QWidget* parent, SideBarGlyph glyph, const QString& hint) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  // Tab reaches it; a click leaves the keys with the window.
  button->setFocusPolicy(Qt::TabFocus);
  button->setFixedSize(SideBarWindow::kButtonSize, SideBarWindow::kButtonSize);
  button->setIcon(sideBarIcon(glyph));
  button->setIconSize(QSize(kSideBarIconSize, kSideBarIconSize));
  button->setToolTip(hint);
  button->setAccessibleName(hint);
  // A dark raise on hover, fitting the black window.
  QPalette p = button->palette();
  p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Window, Qt::black);
  button->setPalette(p);
  return button;
}

// A menu entry whose shortcut is shown but not registered: the window's key
// handler acts on the keys, so that each press acts once.
QAction* addEntry(QMenu* menu, const QString& caption, const QString& shortcut = {}) {
  return menu->addAction(shortcut.isEmpty() ? caption : caption + QLatin1Char('\t') + shortcut);
}
}  // namespace

SideBarWindow::SideBarWindow(QWidget* parent, const std::string& configFile)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_session(configFile, this) {
  m_session.setFirstRunHint(QStringLiteral("Edit the configuration: Ctrl+N"));
  // A desktop toolbar from the start: it takes the window on before anything
  // else is set up and before the window exists on the screen.
  m_toolbar = new DesktopToolbar(this, this);
  setWindowTitle(QStringLiteral("Vexilor"));
  m_rowTips = new BoardRowTips(this, m_session, BoardLayout::SideBar);
  m_dialogs = new BoardDialogs(m_session, this);
  m_dialogs->connectRows(m_rowTips);
  setWindowOpacity(kOpacity);
  setFont(boardFont(BoardLayout::SideBar));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);  // a move over the strip opens the dock panel
  resize(kDesignWidth, 362);

  createControls();
  createSettingsMenu();
  m_autostartCommand = selfCommand(configFile);
  m_autostartName = autostartNameFor(kAutostartName, m_autostartCommand);
  // An earlier version kept every bar's entry under the common name.
  m_autostartAction->setChecked(isAutostartEnabled(m_autostartName, m_autostartCommand) ||
                                isAutostartEnabled(kAutostartName, m_autostartCommand));

  // Docked with the defaults until the first load has read the options.
  m_toolbar->setEdge(configuredEdge());
  applyDockWidths();
  layoutControls();  // a hidden window gets its resize event only when shown
  connect(&m_session, &BoardSession::optionsRead, this, &SideBarWindow::applyOptions);
  connect(&m_session, &BoardSession::changed, this, &SideBarWindow::repaintBoards);
  // The menu entry follows Notify of each load that changes it.
  connect(&m_session, &BoardSession::notifyLoaded, m_notifyAction, &QAction::setChecked);
  // An open dock panel follows the strip when it is docked anew.
  connect(m_toolbar, &DesktopToolbar::geometryChanged, this, [this] {
    if (m_autoHide && m_dockPanel && m_dockPanel->isVisible()) placeDockPanel();
  });

  m_ticker = new QTimer(this);
  m_ticker->setInterval(kTickMs);
  // VEXILOR_TRACE_TICKS set: each tick is written to stderr, so that a test
  // can wait until the bar has looked at the pointer again.
  connect(m_ticker, &QTimer::timeout, this,
          [this, trace = qEnvironmentVariableIsSet("VEXILOR_TRACE_TICKS")] {
            hideDockPanelWhenLeft();
            refreshDiagnostics();
            if (trace) std::fprintf(stderr, "tick\n");
            tickOnlyWhenNeeded();
          });
  tickOnlyWhenNeeded();
}

void SideBarWindow::tickOnlyWhenNeeded() {
  // At rest (no open dock panel, no diagnostics) the window does not wake.
  const bool needed =
      m_diagnosticMode || (m_autoHide && m_dockPanel && m_dockPanel->isVisible());
  if (needed == m_ticker->isActive() || m_session.isStopped()) return;
  if (needed)
    m_ticker->start();
  else
    m_ticker->stop();
}

SideBarWindow::~SideBarWindow() { m_session.stop(); }

void SideBarWindow::showWhenPlaced() {
  if (m_session.optionsKnown()) {
    show();
    return;
  }
  m_showPending = true;
  QTimer::singleShot(kShowWaitForOptions, this, [this] {
    if (!m_showPending) return;
    m_showPending = false;
    show();
  });
}

void SideBarWindow::bringToFront() {
  if (m_showPending) return;  // shown in a moment, docked as configured
  show();
  raise();
  activateWindow();
}

void SideBarWindow::applyOptions() {
  const Settings& settings = m_session.settings();
  m_toolbar->setEdge(configuredEdge());
  setAutoHide(settings.autoHide);  // also docks with the configured width
  layoutControls();
  if (m_showPending) {
    m_showPending = false;
    show();
  }
}

void SideBarWindow::createControls() {
  m_settingsButton = makeButton(this, SideBarGlyph::Settings, QStringLiteral("Settings"));
  m_aboutButton = makeButton(this, SideBarGlyph::About, QStringLiteral("About"));
  m_closeButton = makeButton(this, SideBarGlyph::Close, QStringLiteral("Close"));
  connect(m_settingsButton, &QToolButton::clicked, this, &SideBarWindow::showSettingsMenu);
  connect(m_aboutButton, &QToolButton::clicked, this, &SideBarWindow::showAbout);
  connect(m_closeButton, &QToolButton::clicked, this, &QWidget::close);

  m_captionLabel = new QLabel(QStringLiteral("Vexilor"), this);
  QFont bold = font();
  bold.setBold(true);
  m_captionLabel->setFont(bold);
  QPalette cp = m_captionLabel->palette();
  cp.setColor(QPalette::WindowText, Qt::white);
  m_captionLabel->setPalette(cp);
  m_captionLabel->adjustSize();

  m_diagnosticsLabel = new QLabel(QStringLiteral(" ...... "), this);
  m_diagnosticsLabel->setAutoFillBackground(true);
  QPalette dp = m_diagnosticsLabel->palette();
  dp.setColor(QPalette::Window, Qt::black);
  dp.setColor(QPalette::WindowText, Qt::white);
  m_diagnosticsLabel->setPalette(dp);
  m_diagnosticsLabel->adjustSize();
  m_diagnosticsLabel->hide();
  layoutControls();
}

void SideBarWindow::createSettingsMenu() {
  m_settingsMenu = new QMenu(this);
  m_editConfigAction =
      addEntry(m_settingsMenu, QStringLiteral("Edit INI file..."), QStringLiteral("Ctrl+N"));
  connect(m_editConfigAction, &QAction::triggered, this, &SideBarWindow::editConfigFile);

  m_errorsOnlyAction =
      addEntry(m_settingsMenu, QStringLiteral("Display errors only"), QStringLiteral("Ctrl+E"));
  m_errorsOnlyAction->setCheckable(true);
  connect(m_errorsOnlyAction, &QAction::triggered, this, &SideBarWindow::setErrorsOnly);

  // Reached by its key only.
  m_autoHideAction =
      addEntry(m_settingsMenu, QStringLiteral("Auto hide"), QStringLiteral("Ctrl+K"));
  m_autoHideAction->setCheckable(true);
  m_autoHideAction->setVisible(false);
  connect(m_autoHideAction, &QAction::triggered, this, &SideBarWindow::setAutoHide);

  m_autostartAction =
      addEntry(m_settingsMenu, QStringLiteral("Autostart at login"), QStringLiteral("Ctrl+L"));
  m_autostartAction->setCheckable(true);
  connect(m_autostartAction, &QAction::triggered, this, &SideBarWindow::setAutostart);

  m_notifyAction = addEntry(m_settingsMenu, QStringLiteral("Notify when something goes down"),
                            QStringLiteral("Ctrl+B"));
  m_notifyAction->setCheckable(true);
  connect(m_notifyAction, &QAction::triggered, this, &SideBarWindow::setNotify);

  m_ackListAction =
      addEntry(m_settingsMenu, QStringLiteral("Acknowledged and silenced..."), QStringLiteral("L"));
  connect(m_ackListAction, &QAction::triggered, m_dialogs, &BoardDialogs::showAckList);

  m_settingsMenu->addSeparator();
  m_updateAction =
      addEntry(m_settingsMenu, QStringLiteral("Check for new version"), QStringLiteral("Ctrl+U"));
  connect(m_updateAction, &QAction::triggered, this, &SideBarWindow::checkForUpdate);
}

void SideBarWindow::setDockPanel(DockPanel* panel) {
  if (m_dockPanel) {
    m_dockPanel->removeEventFilter(this);
    m_dialogs->disconnectRows(m_dockPanel->rowTips());
  }
  m_dockPanel = panel;
  if (m_dockPanel) {
    // The controls it may hold keep their anchoring when it changes size.
    m_dockPanel->installEventFilter(this);
    m_dialogs->connectRows(m_dockPanel->rowTips());
  }
  if (m_autoHide) attachControls();
}

void SideBarWindow::setAboutDialog(AboutDialog* about) { m_about = about; }

void SideBarWindow::setUpdateCheck(std::function<void()> check) {
  m_updateCheck = std::move(check);
}

// ---- docking ----

DockEdge SideBarWindow::configuredEdge() const {
  // Any value but RIGHT (the loader upper-cases it) means the left edge.
  return m_session.settings().align == "RIGHT" ? DockEdge::Right : DockEdge::Left;
}

void SideBarWindow::applyDockWidths() {
  // The window reserves what it covers: the strip in auto-hide mode, where the
  // dock panel lies over other windows, else the configured width.
  const int width = m_autoHide ? kStripWidth : m_session.settings().width;
  m_toolbar->setWidths(width, width);
}

QRect SideBarWindow::dockPanelGeometry() const {
  // Beside the strip by the edge it is docked at, not by its x being 0: on a
  // primary monitor right of another, the left edge is not at x 0.
  return dockPanelRect(geometry(), m_toolbar->placedEdge(),
                       autoHideTotalWidth(m_session.settings().width));
}

void SideBarWindow::placeDockPanel() {
  const QRect place = dockPanelGeometry();
  if (!place.isEmpty()) m_dockPanel->setGeometry(place);
}

void SideBarWindow::showDockPanel() {
  placeDockPanel();
  m_dockPanel->show();
  tickOnlyWhenNeeded();  // closes it again once the pointer has left
}

void SideBarWindow::hideDockPanelWhenLeft() {
  if (!m_autoHide || !m_dockPanel || !m_dockPanel->isVisible()) return;
  if (pointerHasLeftDockBand(QCursor::pos().x(), geometry(), m_toolbar->placedEdge(),
                             m_dockPanel->width()))
    m_dockPanel->hide();
}

void SideBarWindow::mousePressEvent(QMouseEvent* e) {
  // The left button on a spot without a control may begin a drag.
  if (e->button() == Qt::LeftButton && !childAt(e->position().toPoint())) {
    m_pressed = true;
    m_pressAt = e->globalPosition().toPoint();
    return;
  }
  QWidget::mousePressEvent(e);
}

void SideBarWindow::mouseMoveEvent(QMouseEvent* e) {
  if (m_pressed && (e->buttons() & Qt::LeftButton)) {
    // Global positions: the window moves under the pointer while dragged.
    const QPoint at = e->globalPosition().toPoint();
    if (!m_toolbar->isDragging() &&
        (at - m_pressAt).manhattanLength() >= QApplication::startDragDistance())
      m_toolbar->beginDrag();
    if (m_toolbar->isDragging()) {
      m_toolbar->dragTo(at);
      return;
    }
  }
  if (m_autoHide && m_dockPanel && !m_dockPanel->isVisible()) showDockPanel();
  QWidget::mouseMoveEvent(e);
}

void SideBarWindow::enterEvent(QEnterEvent* e) {
  // The pointer coming in is its first move over the strip; a move to where
  // it came in is not reported again.
  if (m_autoHide && m_dockPanel && !m_dockPanel->isVisible()) showDockPanel();
  QWidget::enterEvent(e);
}

void SideBarWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && m_pressed) {
    m_pressed = false;
    // Docks at the edge it was dragged to, with the same widths.
    if (m_toolbar->isDragging()) m_toolbar->endDrag();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// ---- controls ----

int anchoredButtonLeft(int designCentre, int holderWidth) {
  const int centre = static_cast<int>(
      std::lround(static_cast<double>(designCentre) * holderWidth / SideBarWindow::kDesignWidth));
  return centre - SideBarWindow::kButtonSize / 2;
}

void SideBarWindow::layoutControls() {
  const QWidget* holder = m_captionLabel->parentWidget();
  const int w = holder->width();
  m_settingsButton->move(anchoredButtonLeft(kSettingsCentre, w), kButtonTop);
  m_aboutButton->move(anchoredButtonLeft(kAboutCentre, w), kButtonTop);
  m_closeButton->move(anchoredButtonLeft(kCloseCentre, w), kButtonTop);
  m_captionLabel->move(kCaptionPos);
  m_diagnosticsLabel->move(kDiagnosticsLeft, holder->height() - kDiagnosticsBottomGap);
}

void SideBarWindow::attachControls() {
  QWidget* holder = m_autoHide && m_dockPanel ? static_cast<QWidget*>(m_dockPanel) : this;
  if (m_captionLabel->parentWidget() != holder) {
    // In this order, so that later ones lie above earlier ones.
    for (QWidget* control :
         {static_cast<QWidget*>(m_captionLabel), static_cast<QWidget*>(m_diagnosticsLabel),
          static_cast<QWidget*>(m_settingsButton), static_cast<QWidget*>(m_aboutButton),
          static_cast<QWidget*>(m_closeButton)}) {
      control->setParent(holder);
      control->setVisible(control != m_diagnosticsLabel || m_diagnosticMode);
    }
  }
  layoutControls();
}

void SideBarWindow::resizeEvent(QResizeEvent*) {
  if (m_captionLabel->parentWidget() == this) layoutControls();
}

bool SideBarWindow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_dockPanel && e->type() == QEvent::Resize &&
      m_captionLabel->parentWidget() == m_dockPanel)
    layoutControls();
  return QWidget::eventFilter(watched, e);
}

// ---- the board ----

void SideBarWindow::setNotify(bool on) {
  m_notifyAction->setChecked(on);
  m_session.setNotify(on);
}

void SideBarWindow::repaintBoards() {
  // Only the rows whose results changed, when nothing else did.
  const auto repaint = [this](QWidget* w, BoardLayout layout) {
    if (const auto rows = m_session.changedRegion(layout, m_errorsOnly))
      w->update(*rows);
    else
      w->update();
  };
  repaint(this, BoardLayout::SideBar);
  if (m_autoHide && m_dockPanel && m_dockPanel->isVisible())
    repaint(m_dockPanel, BoardLayout::DockPanel);
}

void SideBarWindow::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  m_session.paint(p, *this, BoardLayout::SideBar, m_errorsOnly, m_autoHide, e->rect());
  m_rowTips->paintFocus(p);
}

// ---- keys, buttons, menu ----

void SideBarWindow::keyPressEvent(QKeyEvent* e) {
  if (e->modifiers() & Qt::ControlModifier) {
    // Other modifiers held as well do not matter.
    switch (e->key()) {
      case Qt::Key_N:
        editConfigFile();
        return;
      case Qt::Key_E:
        toggleErrorsOnly();
        return;
      case Qt::Key_K:
        toggleAutoHide();
        return;
      case Qt::Key_L:
        m_autostartAction->trigger();
        return;
      case Qt::Key_B:
        m_notifyAction->trigger();
        return;
      case Qt::Key_U:
        m_updateAction->trigger();
        return;
      default:
        break;
    }
  } else if (e->text() == QLatin1String("d") &&
             !(e->modifiers() & (Qt::AltModifier | Qt::MetaModifier))) {
    toggleDiagnostics();
    return;
  }
  QWidget::keyPressEvent(e);
}

void SideBarWindow::editConfigFile() {
  const QString file = QString::fromStdString(m_session.settings().configFile);
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(file))) return;
  auto* box = new QMessageBox(
      QMessageBox::Warning, QStringLiteral("Vexilor"),
      QStringLiteral("The configuration file %1 could not be opened: the desktop has no program "
                     "for it. Open it with a text editor.")
          .arg(file),
      QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void SideBarWindow::setErrorsOnly(bool on) {
  m_errorsOnlyAction->setChecked(on);
  m_errorsOnly = on;
  // A board at rest is not redrawn by the check thread: show the change now.
  update();
  if (m_dockPanel && m_dockPanel->isVisible()) m_dockPanel->update();
}

void SideBarWindow::toggleErrorsOnly() { setErrorsOnly(!m_errorsOnly); }

void SideBarWindow::setAutoHide(bool on) {
  m_autoHideAction->setChecked(on);
  m_autoHide = on;
  // Outside auto-hide mode nothing would close an open panel.
  if (!on && m_dockPanel) m_dockPanel->hide();
  tickOnlyWhenNeeded();
  attachControls();
  applyDockWidths();
}

void SideBarWindow::toggleAutoHide() { setAutoHide(!m_autoHide); }

void SideBarWindow::setAutostart(bool on) {
  m_autostartAction->setChecked(on);
  const bool done = on ? enableAutostart(m_autostartName, m_autostartCommand)
                       : (disableAutostart(m_autostartName), true);
  // This bar's entry under the common name, from an earlier version, moves
  // to its own name (or goes with it); another bar's stays.
  if (done && m_autostartName != kAutostartName &&
      isAutostartEnabled(kAutostartName, m_autostartCommand))
    disableAutostart(kAutostartName);
}

void SideBarWindow::toggleDiagnostics() {
  m_diagnosticMode = !m_diagnosticMode;
  m_session.setDiagnosticMode(m_diagnosticMode);
  // The label keeps its last text while hidden, until the next tick.
  m_diagnosticsLabel->setVisible(m_diagnosticMode);
  if (m_diagnosticMode) m_cpuMeter.restart();
  tickOnlyWhenNeeded();
}

void SideBarWindow::checkForUpdate() {
  if (m_updateCheck) m_updateCheck();
}

void SideBarWindow::showAbout() {
  if (m_about) m_about->exec();
}

void SideBarWindow::showSettingsMenu() { m_settingsMenu->popup(mapToGlobal(kMenuOffset)); }

// ---- diagnostics ----

QString diagnosticsText(float cpuPercent, long long passes) {
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  const auto cpu = static_cast<long long>(std::nearbyint(cpuPercent));
  return QStringLiteral("%1% cpu\n%2 loop counter\n").arg(cpu).arg(passes);
}

void SideBarWindow::refreshDiagnostics() {
  if (!m_diagnosticMode) return;
  m_diagnosticsLabel->setText(diagnosticsText(m_cpuMeter.sample(), m_session.passes()));
  m_diagnosticsLabel->adjustSize();
}

// ---- the end ----

void SideBarWindow::closeEvent(QCloseEvent* e) {
  m_ticker->stop();
  m_session.stop();
  if (m_dockPanel) m_dockPanel->hide();
  e->accept();  // closing is never refused
}
