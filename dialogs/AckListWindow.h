// What is acknowledged and silenced now, for every program of the user: what,
// why it was down, by whom, since and until when, and the note. One per
// program, reused; it follows the session, and "End" ends the entry chosen.
// Escape closes it; the session's stop closes it too.
#pragma once

#include <QDialog>
#include <QPointer>
#include <vector>

#include "model/Acknowledgement.h"

class BoardSession;
class QLabel;
class QPushButton;
class QTableWidget;

class AckListWindow : public QDialog {
  Q_OBJECT

 public:
  AckListWindow(BoardSession& session, QWidget* parent);

  // Brings the window to the front with what is in force now.
  void showList();
  // Reads the list again from the session.
  void refresh();

  // One row per entry: what, reason, by, since, until, note.
  QTableWidget* table() const { return m_table; }
  QPushButton* endButton() const { return m_endButton; }
  // "Nothing is acknowledged or silenced." while the list is empty.
  QLabel* emptyLabel() const { return m_emptyLabel; }
  // The entries in the order of the table's rows.
  const std::vector<Acknowledgement>& shown() const { return m_shown; }
  // Ends the entry of the selected row.
  void endSelected();

 private:
  QPointer<BoardSession> m_session;
  AcknowledgementSet m_set;  // the set shown
  std::vector<Acknowledgement> m_shown;
  QTableWidget* m_table = nullptr;
  QPushButton* m_endButton = nullptr;
  QLabel* m_emptyLabel = nullptr;
};
