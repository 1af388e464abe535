// The side bar's second window: in auto-hide mode it opens beside the strip
// and shows the group headers, titles and details, and holds the title, the
// buttons and the diagnostics label.
#pragma once

#include <QWidget>

class BoardRowTips;
class SideBarWindow;

// Frameless, black, a little more transparent than the side bar; owned by
// the side bar, so it has no task-bar entry and stays above it. Hidden until
// something shows it.
class DockPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kOpacity = 172.0 / 255.0;

  explicit DockPanel(SideBarWindow* sideBar);
  // The rows' tooltips and clicks.
  BoardRowTips* rowTips() const { return m_rowTips; }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  SideBarWindow* m_sideBar;
  BoardRowTips* m_rowTips = nullptr;
};
