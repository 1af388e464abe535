// The dialogs a board window opens from its rows, owned once per window: the
// rows' context menu, the history window and the list of what is
// acknowledged and silenced. The two windows are made on first use; all of
// them are parented by the board window.
#pragma once

#include <QObject>

#include "model/WatchItem.h"

class AckListWindow;
class BoardRowTips;
class BoardSession;
class HistoryWindow;
class QWidget;
class RowMenu;

class BoardDialogs : public QObject {
  Q_OBJECT

 public:
  // owner: the board window (it becomes this object's parent and the
  // dialogs' parent).
  BoardDialogs(BoardSession& session, QWidget* owner);

  // Rows whose click or Enter open the history, and whose right click and
  // keys open the row menu.
  void connectRows(BoardRowTips* tips);
  // Undoes connectRows() for rows about to go.
  void disconnectRows(BoardRowTips* tips);

  // Opens the history window (made on the first call) on the item.
  void showHistory(const WatchItem& item);
  // Null until a row was first chosen.
  HistoryWindow* historyWindow() const { return m_historyWindow; }
  // The rows' context menu and the `a` key: acknowledging and silencing.
  RowMenu* rowMenu() const { return m_rowMenu; }
  // Opens the list of what is acknowledged and silenced (made on the first
  // call); nothing once the session has stopped.
  void showAckList();
  // Null until first opened.
  AckListWindow* ackListWindow() const { return m_ackList; }

 private:
  BoardSession& m_session;
  QWidget* m_owner;
  RowMenu* m_rowMenu = nullptr;
  HistoryWindow* m_historyWindow = nullptr;
  AckListWindow* m_ackList = nullptr;
};
