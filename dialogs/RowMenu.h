// The context menu of a window's board rows and the `a` key: acknowledge a
// down row, end its acknowledgement, silence its group or everything, open
// its history; off the rows, the silences and the list of what is
// acknowledged. The boxes it opens are non-modal, one at a time per window.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <functional>
#include <string>

#include "model/WatchItem.h"

class AckDialog;
class BoardRowTips;
class BoardSession;
class QMenu;
class QWidget;

class RowMenu : public QObject {
  Q_OBJECT

 public:
  // owner: the window the boxes belong to (it becomes this object's parent).
  RowMenu(QWidget* owner, BoardSession& session);

  // A board window whose right clicks and `a` key lead here.
  void attach(BoardRowTips* tips);
  // What "History..." opens, and "Acknowledged and silenced..." (offered
  // off the rows only when set).
  void setShowHistory(std::function<void(const WatchItem&)> show);
  void setShowAckList(std::function<void()> show);

  // Opens the menu of a row (item) or of the board off the rows (null) at a
  // global position; returns it.
  QMenu* popup(const WatchItem* item, QPoint globalPos);
  // Opens the choice of groups to silence (the `g` key off the rows).
  QMenu* popupGroups(QPoint globalPos);
  // The menu opened last while it exists; null before.
  QMenu* menu() const;
  // The box open now, or null.
  AckDialog* dialog() const;

  // Opens the acknowledge box for an item that is down and not yet
  // acknowledged (else nothing); the silence box for a group (empty:
  // everything).
  void acknowledge(const WatchItem& item);
  void silence(const std::string& group);
  // Ends every item acknowledgement of the item and of its ports.
  void endAcknowledgement(const WatchItem& item);

 private:
  void openDialog(AckDialog* dialog);
  QMenu* newMenu();
  // One "\"Group\"..." entry per group on the board; disables the menu when
  // there is none.
  void addGroupEntries(QMenu* menu);

  QWidget* m_owner;
  BoardSession& m_session;
  std::function<void(const WatchItem&)> m_showHistory;
  std::function<void()> m_showAckList;
  QPointer<QMenu> m_menu;
  QPointer<AckDialog> m_dialog;
};
