/*
 * Builds the context menus of board rows and of the board background, and opens the
 * acknowledgement and silence boxes. attach routes the row tips' requests here; popup builds a
 * fresh menu that deletes itself on close, first closing any menu still open, and looks the
 * clicked row up in the session's newest snapshot so the entries are enabled by its current state.
 * The entries lead to acknowledge, endAcknowledgement, silence, or the history and
 * acknowledgement-list callbacks the owner sets. Most entry points return early once the session
 * has stopped, and the session's stopping signal closes an open menu.
 */
#include "dialogs/RowMenu.h"

#include <QKeySequence>

#include <QAction>
#include <QMenu>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "dialogs/AckDialog.h"
#include "board/BoardRowTips.h"
#include "board/BoardSession.h"
#include "model/Acknowledgement.h"

namespace {
// Shows the key that does the same on the board's row beside the entry; in
// the open menu it picks the entry too.
void showKey(QAction* action, Qt::Key key) {
  // WidgetShortcut keeps the key live only while the menu has focus, so it does not clash with the
  // same key on the board.
  action->setShortcut(QKeySequence(key));
  action->setShortcutContext(Qt::WidgetShortcut);
}

// An item's key without its port: what its own and its ports'
// acknowledgements have in common.
HistoryKey itemKeyOf(HistoryKey key) {
  // With the port cleared, a port's acknowledgement key compares equal to its item's key.
  key.port.clear();
  return key;
}

// The row as the session's newest snapshot has it: the window may not have
// painted since its state or mark changed.
WatchItem currentOf(const BoardSession& session, const WatchItem& shown) {
  // Matched by itemIdentity; when the item is no longer in the snapshot, the shown copy is used as
  // it is.
  const std::string identity = itemIdentity(shown);
  for (const WatchItem& item : session.snapshot()->items)
    if (itemIdentity(item) == identity) return item;
  return shown;
}
}  // namespace

RowMenu::RowMenu(QWidget* owner, BoardSession& session)
    : QObject(owner), m_owner(owner), m_session(session) {
  connect(&session, &BoardSession::stopping, this, [this] {
    if (m_menu) m_menu->close();
  });
}

QMenu* RowMenu::menu() const { return m_menu; }

AckDialog* RowMenu::dialog() const { return m_dialog; }

void RowMenu::attach(BoardRowTips* tips) {
  connect(tips, &BoardRowTips::rowMenuRequested, this,
          [this](const WatchItem& item, QPoint at) { popup(&item, at); });
  // A null item makes popup build the background menu.
  connect(tips, &BoardRowTips::boardMenuRequested, this, [this](QPoint at) { popup(nullptr, at); });
  connect(tips, &BoardRowTips::acknowledgeRequested, this, &RowMenu::acknowledge);
  connect(tips, &BoardRowTips::endAcknowledgementRequested, this, &RowMenu::endAcknowledgement);
  connect(tips, &BoardRowTips::silenceGroupRequested, this, &RowMenu::silence);
  connect(tips, &BoardRowTips::groupMenuRequested, this, &RowMenu::popupGroups);
  connect(tips, &BoardRowTips::silenceEverythingRequested, this, [this] { silence({}); });
  connect(tips, &BoardRowTips::ackListRequested, this, [this] {
    if (m_showAckList && !m_session.isStopped()) m_showAckList();
  });
}

void RowMenu::setShowHistory(std::function<void(const WatchItem&)> show) {
  m_showHistory = std::move(show);
}

void RowMenu::setShowAckList(std::function<void()> show) { m_showAckList = std::move(show); }

QMenu* RowMenu::newMenu() {
  // Only one menu is open at a time; WA_DeleteOnClose frees the one being replaced.
  if (m_menu) m_menu->close();
  auto* menu = new QMenu(m_owner);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  m_menu = menu;
  return menu;
}

void RowMenu::addGroupEntries(QMenu* menu) {
  std::vector<std::string> names;
  for (const WatchItem& item : m_session.snapshot()->items)
    if (isItemShown(item) && std::find(names.begin(), names.end(), item.group) == names.end())
      names.push_back(item.group);
  for (const std::string& name : names) {
    QAction* group = menu->addAction(QStringLiteral("\"%1\"...").arg(QString::fromStdString(name)));
    connect(group, &QAction::triggered, this, [this, name] { silence(name); });
  }
  // With no shown groups the menu is disabled, and popupGroups then skips the popup but still
  // returns it.
  menu->setEnabled(!names.empty());
}

QMenu* RowMenu::popupGroups(QPoint globalPos) {
  if (m_session.isStopped()) return nullptr;
  QMenu* menu = newMenu();
  menu->setTitle(QStringLiteral("Silence group"));
  addGroupEntries(menu);
  if (menu->isEnabled()) menu->popup(globalPos);
  return menu;
}

QMenu* RowMenu::popup(const WatchItem* shown, QPoint globalPos) {
  if (m_session.isStopped()) return nullptr;
  QMenu* menu = newMenu();

  if (shown) {
    // The enabled states come from the current row, but History below opens with the row as shown.
    const WatchItem item = currentOf(m_session, *shown);
    QAction* ack = menu->addAction(QStringLiteral("Acknowledge..."));
    showKey(ack, Qt::Key_A);
    ack->setEnabled(isItemAlarming(item));
    connect(ack, &QAction::triggered, this, [this, item] { acknowledge(item); });
    QAction* end = menu->addAction(QStringLiteral("End acknowledgement"));
    showKey(end, Qt::Key_U);
    // Only an item-scoped acknowledgement can be ended here; item.ack is read only after
    // isItemAcknowledged holds, through the short-circuit of &&.
    end->setEnabled(isItemAcknowledged(item) && item.ack->scope == AckScope::Item);
    connect(end, &QAction::triggered, this, [this, item] { endAcknowledgement(item); });
    menu->addSeparator();
    QAction* group = menu->addAction(
        QStringLiteral("Silence group \"%1\"...").arg(QString::fromStdString(item.group)));
    showKey(group, Qt::Key_G);
    connect(group, &QAction::triggered, this, [this, name = item.group] { silence(name); });
  } else {
    // Off the rows: any group of the board.
    QMenu* groups = menu->addMenu(QStringLiteral("Silence group"));
    showKey(groups->menuAction(), Qt::Key_G);
    addGroupEntries(groups);
  }
  QAction* everything = menu->addAction(QStringLiteral("Silence everything..."));
    showKey(everything, Qt::Key_S);
  connect(everything, &QAction::triggered, this, [this] { silence({}); });

  if (shown) {
    menu->addSeparator();
    QAction* history = menu->addAction(QStringLiteral("History..."));
    showKey(history, Qt::Key_Return);
    connect(history, &QAction::triggered, this, [this, item = *shown] {
      if (m_showHistory) m_showHistory(item);
    });
  } else if (m_showAckList) {
    menu->addSeparator();
    QAction* list = menu->addAction(QStringLiteral("Acknowledged and silenced..."));
    showKey(list, Qt::Key_L);
    connect(list, &QAction::triggered, this, [this] {
      if (m_showAckList) m_showAckList();
    });
  }
  menu->popup(globalPos);
  return menu;
}

void RowMenu::openDialog(AckDialog* dialog) {
  // One box at a time: a new one replaces the one open.
  if (m_dialog) m_dialog->close();
  m_dialog = dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void RowMenu::acknowledge(const WatchItem& shown) {
  if (m_session.isStopped()) return;
  const WatchItem item = currentOf(m_session, shown);
  // Checked again against the current row: one that stopped alarming since the menu opened gets no
  // box.
  if (!isItemAlarming(item)) return;
  openDialog(new AckDialog(m_session, item, m_owner));
}

void RowMenu::silence(const std::string& group) {
  if (m_session.isStopped()) return;
  // An empty group name stands for everything, as the "Silence everything" entries pass.
  openDialog(new AckDialog(m_session, group, m_owner));
}

// Ack keys lose their port before comparing, so acknowledgements of the item's ports end along
// with its own.
void RowMenu::endAcknowledgement(const WatchItem& item) {
  const HistoryKey key = historyKeyOf(item);
  const AcknowledgementSet acks = m_session.acknowledgements();
  for (const Acknowledgement& ack : *acks)
    if (ack.scope == AckScope::Item && itemKeyOf(ack.key) == key) m_session.endAcknowledgement(ack);
}
