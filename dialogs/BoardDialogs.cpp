/*
 * Owns a board window's row menu from the start and its history and acknowledgement windows on
 * demand, and routes row activations and menu choices to them. The menu's callbacks and the rows'
 * rowActivated signal all end in showHistory or showAckList, which make their window on first use
 * and reuse it afterwards; a stopped session opens no list.
 */
#include "dialogs/BoardDialogs.h"

#include <QWidget>

#include "board/BoardRowTips.h"
#include "board/BoardSession.h"
#include "dialogs/AckListWindow.h"
#include "dialogs/HistoryWindow.h"
#include "dialogs/RowMenu.h"

BoardDialogs::BoardDialogs(BoardSession& session, QWidget* owner)
    : QObject(owner), m_session(session), m_owner(owner) {
  m_rowMenu = new RowMenu(owner, session);
  m_rowMenu->setShowHistory([this](const WatchItem& item) { showHistory(item); });
  m_rowMenu->setShowAckList([this] { showAckList(); });
}

void BoardDialogs::connectRows(BoardRowTips* tips) {
  connect(tips, &BoardRowTips::rowActivated, this, &BoardDialogs::showHistory);
  m_rowMenu->attach(tips);
}

void BoardDialogs::disconnectRows(BoardRowTips* tips) {
  // Drops every connection from tips to this object and to the menu, whatever the signal.
  disconnect(tips, nullptr, this, nullptr);
  disconnect(tips, nullptr, m_rowMenu, nullptr);
}

void BoardDialogs::showHistory(const WatchItem& item) {
  if (!m_historyWindow)
    m_historyWindow =
        new HistoryWindow([&session = m_session] { return historySourceOf(session); }, m_owner);
  m_historyWindow->showItem(item);
}

void BoardDialogs::showAckList() {
  if (m_session.isStopped()) return;
  if (!m_ackList) m_ackList = new AckListWindow(m_session, m_owner);
  m_ackList->showList();
}
