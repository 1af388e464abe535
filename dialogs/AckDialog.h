// The small boxes that acknowledge a down item or silence a group or
// everything for a while: what it is about, an optional note and when it
// ends. OK hands it to the session and the box closes once it is in the
// file; when it cannot be made the box stays, says why, and OK tries again.
// Cancel and Escape do nothing more. Non-modal: the window goes on and a
// close is never held; the session's stop closes it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <string>

#include "model/WatchItem.h"

class BoardSession;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class AckDialog : public QDialog {
  Q_OBJECT

 public:
  // Acknowledges `item` (as shown when asked).
  AckDialog(BoardSession& session, const WatchItem& item, QWidget* parent);
  // Silences a group (empty: everything).
  AckDialog(BoardSession& session, std::string group, QWidget* parent);

  bool isSilence() const { return m_silence; }
  // "Group/Title" of the item, or what is silenced.
  QLabel* subjectLabel() const { return m_subject; }
  // The item's reason; hidden for a silence.
  QLabel* reasonLabel() const { return m_reason; }
  QLineEdit* noteEdit() const { return m_note; }
  // How long: "Until it is up again" (items only, the default), "1 hour",
  // "4 hours", "1 day".
  QComboBox* expiryBox() const { return m_expiry; }
  // "Saving..." while it is written, or why it was not made; hidden before.
  QLabel* statusLabel() const { return m_status; }
  QPushButton* okButton() const { return m_ok; }
  // The duration chosen; zero: until the item is up again.
  std::chrono::milliseconds chosenDuration() const;

  void accept() override;

 private:
  void build(const QString& title, const QString& subject, const QString& reason);
  void written(quint64 ticket, const QString& why);

  QPointer<BoardSession> m_session;
  bool m_silence = false;
  WatchItem m_item;     // the item acknowledged
  std::string m_group;  // the group silenced; empty: everything
  QLabel* m_subject = nullptr;
  QLabel* m_reason = nullptr;
  QLineEdit* m_note = nullptr;
  QComboBox* m_expiry = nullptr;
  QLabel* m_status = nullptr;
  QPushButton* m_ok = nullptr;
  std::uint64_t m_ticket = 0;  // the request being written; 0: none
};
