// The board windows as screen readers see them: the window's accessible
// object has one child per painted row ("Shop, Payments API", value "down:
// HTTP 500", as description the value and then its tooltip, focused while
// walked to), followed
// by the window's own widgets (its buttons by their names). The painted
// board is custom-drawn, so without this a reader would hear nothing.
#pragma once

#include <QAccessibleWidget>
#include <QString>
#include <string>
#include <vector>

#include "model/WatchItem.h"

class BoardRowTips;

// "Group, Title" (a failed sensor source by its URL, password hidden).
QString accessibleRowName(const WatchItem& item);
// "up", "up: ready", "down: HTTP 500", "not checked", "acknowledged: ack:
// HTTP 500"; ports with their results ("down: 443 refused").
QString accessibleRowValue(const WatchItem& item);

// Makes every window with BoardRowTips answer with a BoardAccessible; once
// per program (later calls do nothing).
void installBoardAccessibility();

class BoardAccessible : public QAccessibleWidget {
 public:
  BoardAccessible(QWidget* window, BoardRowTips* tips);
  ~BoardAccessible() override;

  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override;

  // The interface of a painted row (made on first use), or null.
  QAccessibleInterface* row(std::size_t index) const;
  std::size_t rowCount() const;
  BoardRowTips* tips() const { return m_tips; }

 private:
  BoardRowTips* m_tips;
  mutable std::vector<QAccessible::Id> m_rows;  // registered row interfaces, by row
};
