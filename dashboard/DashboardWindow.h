// The full-screen dashboard window of VexilorMetro.
#pragma once

#include <QLabel>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <string>

#include "board/BoardRowTips.h"
#include "board/BoardSession.h"
#include "dialogs/BoardDialogs.h"

// The bottom bar's close button: a white "x" in a white circle.
class CloseButton : public QWidget {
  Q_OBJECT
 public:
  explicit CloseButton(QWidget* parent);
  // Sizes and draws the button at the board's scale (60 x 75 at 1).
  void setScale(double scale);
 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  double m_scale = 1;
};

class DashboardWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kStateBarWidth = 25;
  static constexpr int kBottomBarHeight = 75;  // at scale 1; it grows with the board

  // configFile: the file to show (empty: the per-user file).
  explicit DashboardWindow(QWidget* parent = nullptr, const std::string& configFile = {});
  ~DashboardWindow() override;

  // The checks, the configuration and their threads behind the board.
  BoardSession& session() { return m_session; }
  // The rows' tooltips, keys and clicks.
  BoardRowTips* rowTips() const { return m_rowTips; }
  // The rows' context menu, the history window and the list of what is
  // acknowledged and silenced.
  BoardDialogs* dialogs() const { return m_dialogs; }

  bool bottomBarVisible() const;
  void setBottomBarVisible(bool visible);
  void toggleBottomBar();
  // Moves the window to the monitor after the one nearest its top-left corner.
  void moveToNextMonitor();

  QLabel* titleLabel() const { return m_titleLabel; }
  QWidget* bottomBar() const { return m_bottomBar; }
  CloseButton* closeButton() const { return m_closeButton; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void layoutBottomBar();
  // Places the title as large as the board was last drawn.
  // Title, bottom bar and close button follow the board's scale.
  void layoutForScale();
  void quitFromCloseButton();

  QLabel* m_titleLabel = nullptr;
  QWidget* m_bottomBar = nullptr;
  CloseButton* m_closeButton = nullptr;
  BoardSession m_session;
  BoardRowTips* m_rowTips = nullptr;
  BoardDialogs* m_dialogs = nullptr;
  double m_titleScale = 1;
  QPoint m_strokeStart;
  bool m_stroke = false;
  // VEXILOR_TRACE_TICKS set: each paint of the board is written to stderr,
  // so that a test can see the window paint.
  const bool m_tracePaints = qEnvironmentVariableIsSet("VEXILOR_TRACE_TICKS");
};

// Index of the monitor after the one nearest to corner, wrapping to the first;
// -1 with fewer than two monitors.
int nextMonitorIndex(const QPoint& corner, const QList<QRect>& monitors);
