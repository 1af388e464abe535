// The side bar of Vexilor: a narrow, semi-transparent black window docked as a
// desktop toolbar at the left or right screen edge that shows the board, the
// state bar, the title, three buttons and the settings menu. In auto-hide mode
// it is a strip, and the dock panel beside it opens while the pointer is near.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/ConfigLoader.h"
#include "core/WatchList.h"
#include "render/BoardFrame.h"
#include "shared/BoardChecks.h"
#include "sidebar/CpuUsageMeter.h"
#include "sidebar/DockGeometry.h"

class AboutDialog;
class CheckThread;
class DesktopNotifier;
class DesktopToolbar;
class DockPanel;
class FolderWatcher;
class ProbeErrorReport;
class QAction;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;

class SideBarWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kBoardTop = 32;
  static constexpr int kStripWidth = kAutoHideStripWidth;  // the width in auto-hide mode
  static constexpr int kTickMs = 500;
  static constexpr double kOpacity = 192.0 / 255.0;
  // The controls keep their place as designed for a window of this width.
  static constexpr int kDesignWidth = 214;
  static constexpr int kButtonSize = 20;
  // The diagnostics label's top lies this far above the holder's bottom.
  static constexpr int kDiagnosticsBottomGap = 98;

  // configFile: the file to show (empty: the per-user file); its folder is watched.
  explicit SideBarWindow(QWidget* parent = nullptr, const std::string& configFile = {});
  ~SideBarWindow() override;

  // The program's other windows, made after this one.
  void setDockPanel(DockPanel* panel);
  void setAboutDialog(AboutDialog* about);
  // What "Check for new version" runs.
  void setUpdateCheck(std::function<void()> check);

  const Settings& settings() const { return m_settings; }
  const WatchList& watchList() const { return m_list; }
  bool errorsOnly() const { return m_errorsOnly; }
  bool autoHide() const { return m_autoHide; }
  bool diagnosticMode() const { return m_diagnosticMode; }
  // Set once closing has begun; a drawing in progress stops at it.
  const std::atomic<bool>& closingFlag() const { return m_closing; }

  // The down indication as the last paint left it.
  QColor stateBarColor()
      const;  // grey before the first pass, then lime, or red when something is down
  // "Checks stalled since HH:MM:SS" while the checks are stalled, else empty.
  QString stalledWarning() const { return m_checks.stalledText(); }
  QColor backgroundColor() const;  // black, or #400000 when something drawn is down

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
  DesktopNotifier* notifier() const { return m_checks.notifier(); }
  // Every 500 ms: closes the dock panel once the pointer has left it and the
  // strip sideways, refreshes the diagnostics while they are on, and looks
  // whether the checks have stalled.
  QTimer* ticker() const { return m_ticker; }
  DockPanel* dockPanel() const { return m_dockPanel; }
  CheckThread* checkThread() const { return m_checks.thread(); }
  FolderWatcher* configWatcher() const { return m_configWatcher; }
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
  // A change in the configuration folder: the check thread reloads before its
  // next pass (or as soon as the first paint starts it).
  void requestReload();
  // The orderly stop: watcher off, thread stopped and joined, list emptied.
  // Runs once; later calls do nothing.
  void shutdown();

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
  void loadFirstConfig();
  void watchConfigFolder();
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
  void startCheckThread();
  // Moves the title, buttons and diagnostics label to the window that holds
  // them in the current mode: the dock panel in auto-hide mode, else this one.
  void attachControls();
  // Places them within their holder as anchored.
  void layoutControls();
  void repaintBoards();
  void refreshDiagnostics();
  void showReport(std::shared_ptr<ProbeErrorReport> report);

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
  QTimer* m_ticker = nullptr;
  DockPanel* m_dockPanel = nullptr;
  AboutDialog* m_about = nullptr;
  std::function<void()> m_updateCheck;

  WatchList m_list;
  Settings m_settings;
  std::string m_configFile;      // as asked for; empty: the per-user file
  BoardChecks m_checks{m_list};  // after the list: stops before it goes
  FolderWatcher* m_configWatcher = nullptr;
  DesktopToolbar* m_toolbar = nullptr;
  QPoint m_pressAt;        // where the left button went down on an empty spot
  bool m_pressed = false;  // ... and is still down
  CpuUsageMeter m_cpuMeter;
  std::atomic<bool> m_closing{false};
  bool m_firstPaint = true;
  bool m_closed = false;
  // Asks whether probing has stalled; repaints on a change.
  void checkStalled();
  BoardState m_shownState = BoardState::Checking;  // what the bar and background show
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
