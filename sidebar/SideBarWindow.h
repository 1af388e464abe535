// The side bar of Vexilor: a narrow, semi-transparent black window docked as a
// desktop toolbar at the left or right screen edge that shows the board, the
// state bar, the title, three buttons and the settings menu. In auto-hide mode
// it is a strip, and the dock panel beside it opens while the pointer is near.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "board/BoardRowTips.h"
#include "board/BoardSession.h"
#include "dialogs/BoardDialogs.h"
#include "sidebar/CpuUsageMeter.h"
#include "sidebar/DockGeometry.h"

class AboutDialog;
class DesktopToolbar;
class DockPanel;
class QAction;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;

class SideBarWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kStripWidth = kAutoHideStripWidth;  // the width in auto-hide mode
  static constexpr int kTickMs = 500;
  static constexpr double kOpacity = 192.0 / 255.0;
  // The controls keep their place as designed for a window of this width.
  static constexpr int kDesignWidth = 214;
  static constexpr int kButtonSize = 20;
  // The diagnostics label's top lies this far above the holder's bottom.
  static constexpr int kDiagnosticsBottomGap = 98;

  // The longest a first show waits for the configuration's options (edge,
  // width, auto-hide) before the window shows with the defaults.
  static constexpr std::chrono::milliseconds kShowWaitForOptions{100};

  // configFile: the file to show (empty: the per-user file).
  explicit SideBarWindow(QWidget* parent = nullptr, const std::string& configFile = {});
  ~SideBarWindow() override;

  // The checks, the configuration and their threads behind the board.
  BoardSession& session() { return m_session; }
  // The rows' tooltips, keys and clicks.
  BoardRowTips* rowTips() const { return m_rowTips; }
  // The context menu and the `a` key of the bar's and the dock panel's rows,
  // the history window they lead to, and the list of what is acknowledged
  // and silenced (also in the settings menu).
  BoardDialogs* dialogs() const { return m_dialogs; }
  // Shows the window docked as the configuration says, as soon as its
  // options are read (they come before any include is fetched), or after
  // kShowWaitForOptions with the defaults.
  void showWhenPlaced();
  // Asked for by a later start: shows the window (unless it still waits for
  // its options), raises it and gives it the focus.
  void bringToFront();

  // The program's other windows, made after this one.
  void setDockPanel(DockPanel* panel);
  void setAboutDialog(AboutDialog* about);
  // What "Check for new version" runs.
  void setUpdateCheck(std::function<void()> check);

  bool errorsOnly() const { return m_errorsOnly; }
  bool autoHide() const { return m_autoHide; }
  bool diagnosticMode() const { return m_diagnosticMode; }

  QToolButton* closeButton() const { return m_closeButton; }
  QToolButton* aboutButton() const { return m_aboutButton; }
  QToolButton* settingsButton() const { return m_settingsButton; }
  QLabel* captionLabel() const { return m_captionLabel; }
  QLabel* diagnosticsLabel() const { return m_diagnosticsLabel; }
  QMenu* settingsMenu() const { return m_settingsMenu; }
  QAction* editConfigAction() const { return m_editConfigAction; }
  QAction* errorsOnlyAction() const { return m_errorsOnlyAction; }
  QAction* autoHideAction() const { return m_autoHideAction; }
  QAction* autostartAction() const { return m_autostartAction; }
  QAction* updateAction() const { return m_updateAction; }
  QAction* notifyAction() const { return m_notifyAction; }
  QAction* ackListAction() const { return m_ackListAction; }
  // Every 500 ms, only while the dock panel is open or the diagnostics are
  // on: closes the dock panel once the pointer has left it and the strip
  // sideways, and refreshes the diagnostics.
  QTimer* ticker() const { return m_ticker; }
  DockPanel* dockPanel() const { return m_dockPanel; }
  // Docks this window at its edge; created before the window is first shown.
  DesktopToolbar* desktopToolbar() const { return m_toolbar; }
  // Where the dock panel opens: beside the strip on the side away from the
  // docked edge, strip and panel together the configured width (at least
  // autoHideTotalWidth()).
  QRect dockPanelGeometry() const;

 public slots:
  // Opens the configuration file with the desktop's program for it; says so,
  // naming the file, when there is none.
  void editConfigFile();
  void setErrorsOnly(bool on);
  void toggleErrorsOnly();
  // Auto-hide mode: the window shrinks to the strip, reserving only the strip,
  // and the title, buttons and diagnostics label move to the dock panel; the
  // other way the window and its reservation get the configured width back.
  void setAutoHide(bool on);
  void toggleAutoHide();
  // Writes or removes the desktop's autostart entry of this program.
  void setAutostart(bool on);
  // Desktop notifications on or off, in memory only.
  void setNotify(bool on);
  void toggleDiagnostics();
  void checkForUpdate();
  void showAbout();
  void showSettingsMenu();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void createControls();
  void createSettingsMenu();
  // The configuration's options: the edge, the width and the auto-hide mode.
  void applyOptions();
  // The edge from the configuration: exactly RIGHT (the loader upper-cases
  // it) is the right edge, anything else the left.
  DockEdge configuredEdge() const;
  // The window's and the reservation's width for the current mode; re-docks.
  void applyDockWidths();
  // Opens the dock panel beside the strip; moves it along while it is open.
  void showDockPanel();
  void placeDockPanel();
  // The timer's auto-hide duty: only the pointer's x counts.
  void hideDockPanelWhenLeft();
  // Starts the ticker while it has work (an open dock panel in auto-hide
  // mode, the diagnostics) and stops it otherwise.
  void tickOnlyWhenNeeded();
  // Moves the title, buttons and diagnostics label to the window that holds
  // them in the current mode: the dock panel in auto-hide mode, else this one.
  void attachControls();
  // Places them within their holder as anchored.
  void layoutControls();
  void repaintBoards();
  void refreshDiagnostics();

  QToolButton* m_closeButton = nullptr;
  QToolButton* m_aboutButton = nullptr;
  QToolButton* m_settingsButton = nullptr;
  QLabel* m_captionLabel = nullptr;
  QLabel* m_diagnosticsLabel = nullptr;
  QMenu* m_settingsMenu = nullptr;
  QAction* m_editConfigAction = nullptr;
  QAction* m_errorsOnlyAction = nullptr;
  QAction* m_autoHideAction = nullptr;
  QAction* m_autostartAction = nullptr;
  QAction* m_updateAction = nullptr;
  QAction* m_notifyAction = nullptr;
  QAction* m_ackListAction = nullptr;
  QTimer* m_ticker = nullptr;
  DockPanel* m_dockPanel = nullptr;
  AboutDialog* m_about = nullptr;
  std::function<void()> m_updateCheck;

  BoardSession m_session;
  // What the autostart entry runs: this program with the --config it was given.
  std::vector<std::string> m_autostartCommand;
  std::string m_autostartName;  // "Vexilor", or one of its own for a named file
  BoardRowTips* m_rowTips = nullptr;
  BoardDialogs* m_dialogs = nullptr;
  DesktopToolbar* m_toolbar = nullptr;
  QPoint m_pressAt;        // where the left button went down on an empty spot
  bool m_pressed = false;  // ... and is still down
  CpuUsageMeter m_cpuMeter;
  bool m_showPending = false;  // showWhenPlaced() waits for the options
  bool m_errorsOnly = false;
  bool m_autoHide = false;
  bool m_diagnosticMode = false;
};

// The diagnostics label's text: CPU use rounded to a whole number (halves to
// the even neighbour), "% cpu", the finished passes, " loop counter", each
// line ended by a line break.
QString diagnosticsText(float cpuPercent, long long passes);

// Left edge of a button whose centre lies at designCentre of kDesignWidth,
// kept at the same fraction of holderWidth.
int anchoredButtonLeft(int designCentre, int holderWidth);
