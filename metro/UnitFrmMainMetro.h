// The full-screen dashboard window.
#pragma once

#include <QColor>
#include <QLabel>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <memory>
#include <string>

class TCheckThread;
class TDiagnosticReport;
class TNFileWatcher;
class TFileWaitThread;

// The bottom bar's close button: a white "x" in a white circle.
class TCloseButton : public QWidget {
  Q_OBJECT
 public:
  explicit TCloseButton(QWidget* parent);
 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
};

class TFrmMainMetro : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBoardTop = 140;
  static constexpr int kColorShapeWidth = 25;
  static constexpr int kAppBarHeight = 75;

  explicit TFrmMainMetro(QWidget* parent = nullptr);
  ~TFrmMainMetro() override;

  // Controls.
  QLabel* Label1 = nullptr;
  QWidget* AppBar = nullptr;
  TCloseButton* CloseButton = nullptr;

  // The state indication as the last paint left it.
  QColor ColorShapeColor() const;  // lime, or red when something is down
  QColor BackgroundColor() const;  // black, or #400000 when something is down
  bool AppBarShown() const;
  TCheckThread* CheckThread() const { return FCheckThread.get(); }
  TNFileWatcher* ConfigWatcher() const { return FConfigWatcher; }

  // Mode -1 toggles, 0 hides, anything else shows.
  void ShowAppBar(int Mode);
  void LayoutAppBar();
  void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
  // Moves the window to the monitor after the one nearest its top-left corner.
  void MoveToNextMonitor();
  // A configuration folder change: the check thread reloads before its next pass.
  void UpdateINIItem(TFileWaitThread* Sender, const std::string& Directory);
  // The orderly stop: watcher off, thread stopped and joined, list freed.
  // Runs once; later calls do nothing.
  void FormCloseQuery();
  void CloseButtonClick();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void FormCreate();
  void FormPaint(QPainter& p);
  void StartCheckThread();
  void WatchConfigFolder();
  void OnRepaint();
  void ShowDiagnosticReport(std::shared_ptr<TDiagnosticReport> report);

  bool FFirstPaint = true;
  bool FClosed = false;
  bool FReloadPending = false;  // a change reported before the thread existed
  bool FShownDown = false;  // the state the bar and background show
  QPoint FStrokeStart;
  bool FStroke = false;
  std::unique_ptr<TCheckThread> FCheckThread;
  TNFileWatcher* FConfigWatcher = nullptr;
};

// Index of the monitor after the one nearest to corner, wrapping to the first;
// -1 with fewer than two monitors.
int NextMonitorIndex(const QPoint& corner, const QList<QRect>& monitors);

// The program's main window, while it exists.
extern TFrmMainMetro* FrmMainMetro;
