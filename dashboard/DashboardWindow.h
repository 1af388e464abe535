// The full-screen dashboard window of VexilorMetro.
#pragma once

#include <QColor>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/ConfigLoader.h"
#include "core/WatchList.h"
#include "render/BoardFrame.h"
#include "shared/BoardChecks.h"

class CheckThread;
class DesktopNotifier;
class FolderWatcher;
class ProbeErrorReport;
class QTimer;

// The bottom bar's close button: a white "x" in a white circle.
class CloseButton : public QWidget {
  Q_OBJECT
 public:
  explicit CloseButton(QWidget* parent);
 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
};

class DashboardWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBoardTop = 140;
  static constexpr int kStateBarWidth = 25;
  static constexpr int kBottomBarHeight = 75;

  // configFile: the file to show (empty: the per-user file); its folder is watched.
  explicit DashboardWindow(QWidget* parent = nullptr, const std::string& configFile = {});
  ~DashboardWindow() override;

  // The state indication as the last paint left it.
  QColor stateBarColor()
      const;  // grey before the first pass, then lime, or red when something is down
  // "Checks stalled since HH:MM:SS" while the checks are stalled, else empty.
  QString stalledWarning() const { return m_checks.stalledText(); }
  QColor backgroundColor() const;  // black, or #400000 when something is down

  bool bottomBarVisible() const;
  void setBottomBarVisible(bool visible);
  void toggleBottomBar();
  // Moves the window to the monitor after the one nearest its top-left corner.
  void moveToNextMonitor();
  // A change in the configuration folder: the check thread reloads before its
  // next pass (or as soon as the first paint starts it).
  void requestReload();
  // The orderly stop: watcher off, thread stopped and joined. Runs once;
  // later calls do nothing.
  void shutdown();
  // True once the first load (off the main thread) has handed its result to
  // the window.
  bool firstLoadFinished() const { return m_firstLoadFinished; }

  QLabel* titleLabel() const { return m_titleLabel; }
  QWidget* bottomBar() const { return m_bottomBar; }
  CloseButton* closeButton() const { return m_closeButton; }
  CheckThread* checkThread() const { return m_checks.thread(); }
  FolderWatcher* configWatcher() const { return m_configWatcher; }
  // Every second: looks whether the checks have stalled.
  QTimer* stallTimer() const { return m_stallTimer; }
  DesktopNotifier* notifier() const { return m_checks.notifier(); }
  const WatchList& watchList() const { return m_list; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  // Starts the first load on a thread of its own; its result comes back to
  // the main thread as a queued call of firstLoadDone.
  void loadFirstConfig();
  void firstLoadDone(const Settings& settings, const std::string& error);
  void startCheckThread();
  void watchConfigFolder();
  void layoutBottomBar();
  void showReport(std::shared_ptr<ProbeErrorReport> report);
  // A non-modal error box: it never blocks the window nor a close request,
  // and the orderly stop closes it.
  void showErrorBox(const QString& text, std::function<void()> finished);
  void quitFromCloseButton();

  QTimer* m_stallTimer = nullptr;
  QLabel* m_titleLabel = nullptr;
  QWidget* m_bottomBar = nullptr;
  CloseButton* m_closeButton = nullptr;

  WatchList m_list;
  Settings m_settings;
  std::string m_configFile;      // as asked for; empty: the per-user file
  BoardChecks m_checks{m_list};  // after the list: stops before it goes
  FolderWatcher* m_configWatcher = nullptr;
  std::atomic<bool> m_closing{false};  // stops a drawing in progress
  bool m_firstPaint = true;
  bool m_firstLoadFinished = false;
  bool m_closed = false;
  // Asks whether probing has stalled; repaints on a change.
  void checkStalled();
  BoardState m_shownState = BoardState::Checking;  // what the bar and background show
  QPoint m_strokeStart;
  bool m_stroke = false;
  std::jthread m_loader;  // the first load; joined by the orderly stop
};

// Index of the monitor after the one nearest to corner, wrapping to the first;
// -1 with fewer than two monitors.
int nextMonitorIndex(const QPoint& corner, const QList<QRect>& monitors);
