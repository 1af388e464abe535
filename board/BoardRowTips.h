// What a window's board rows answer besides being drawn: hovering a row shows
// its tooltip with the whole story (reason, since when, response time), the
// arrow keys (and Home and End) walk the rows with a visible focus frame and
// show the same text, Escape leaves the rows, a click on a row or
// Enter on the current one tells which item was chosen, and a right click
// (on a row or off the rows) or `a` on the current row ask for its menu or
// its acknowledgement. Works on the rows the session recorded at the
// window's last paint in its layout.
#pragma once

#include <QObject>
#include <QPoint>
#include <optional>
#include <QString>
#include <utility>
#include <vector>
#include <string>

#include "model/WatchItem.h"
#include "render/BoardRenderer.h"

class BoardSession;
class QPainter;
class QWidget;

class BoardRowTips : public QObject {
  Q_OBJECT

 public:
  // Watches `window`'s events (it becomes this object's parent).
  BoardRowTips(QWidget* window, const BoardSession& session, BoardLayout layout);

  // The tooltip text of the row at a point of the window, or empty.
  QString toolTipAt(QPoint pos) const;
  // The row walked to by the keys, as an index into the last paint's rows.
  std::optional<std::size_t> currentRow() const { return m_current; }
  // Makes a row of the last paint the current one (none: leaves the rows).
  void setCurrentRow(std::optional<std::size_t> row);
  // Draws the focus frame around the current row; the window calls it at the
  // end of its paint. Then tells screen readers which rows changed.
  void paintFocus(QPainter& painter);

  const BoardSession& session() const { return m_session; }
  BoardLayout layout() const { return m_layout; }
  // Set once a screen reader has asked for the board: from then on each
  // paint's rows are compared with the last ones, and changes announced.
  void setAnnouncing(bool on) { m_announcing = on; }

 signals:
  // A row was clicked, or Enter was pressed on the current row.
  void rowActivated(const WatchItem& item);
  // A right click (or the menu key) on a row, at a global position.
  void rowMenuRequested(const WatchItem& item, QPoint globalPos);
  // ... off the rows.
  void boardMenuRequested(QPoint globalPos);
  // `a` on the current row: acknowledge it.
  void acknowledgeRequested(const WatchItem& item);
  // The keys of the rows' menu entries: `u` on the current row ends its
  // acknowledgement, `g` silences its group, `s` silences everything, `l`
  // lists what is acknowledged and silenced.
  void endAcknowledgementRequested(const WatchItem& item);
  void silenceGroupRequested(const std::string& group);
  // `g` off the rows: a choice of the board's groups to silence.
  void groupMenuRequested(QPoint globalPos);
  void silenceEverythingRequested();
  void ackListRequested();
  // The current row changed (none: the keys left the rows).
  void currentRowChanged(std::optional<std::size_t> row);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const BoardRow* rowAtPoint(QPoint pos) const;
  const WatchItem* itemOf(const BoardRow& row) const;
  const WatchItem* currentItem() const;
  void moveCurrent(int step);
  void moveTo(long long row);
  void showCurrent();

  QWidget* m_window;
  const BoardSession& m_session;
  BoardLayout m_layout;
  std::optional<std::size_t> m_current;
  std::optional<QPoint> m_pressedAt;
  bool m_announcing = false;
  // Each row's name and value as last announced.
  std::vector<std::pair<QString, QString>> m_announced;
  void announceRows();
  void announceFocus();
};
