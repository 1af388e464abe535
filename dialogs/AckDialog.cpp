/*
 * Builds the acknowledge and silence boxes and drives one request at a time through the session.
 * Both constructors call build for the shared layout and then fill the expiry list. accept asks
 * the session to acknowledge or silence and keeps the ticket it returns; written, fed by the
 * session's acknowledgementWritten signal, matches that ticket to close the box or show why it
 * failed. m_ticket is the state the two share: nonzero while a request is out.
 */
#include "dialogs/AckDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "board/BoardSession.h"
#include "model/Acknowledgement.h"
#include "render/BoardFrame.h"

namespace {
using namespace std::chrono_literals;

// The longest note kept: one line.
constexpr int kNoteMaxLength = 200;

// The same item on the board now (its reason may have changed since the
// dialog opened), else the one the dialog was opened on.
WatchItem currentItem(const BoardSession& session, const WatchItem& shown) {
  // Items are matched by history key, so the item is found even after its message changed; if it
  // has left the board, the copy taken at opening is used.
  const HistoryKey key = historyKeyOf(shown);
  for (const WatchItem& item : session.snapshot()->items)
    if (historyKeyOf(item) == key) return item;
  return shown;
}
}  // namespace

AckDialog::AckDialog(BoardSession& session, const WatchItem& item, QWidget* parent)
    : QDialog(parent), m_session(&session), m_item(item) {
  build(QStringLiteral("Acknowledge"), QString::fromStdString(itemName(item)),
        QString::fromStdString(item.message));
  // Durations are stored as millisecond counts, 1h / 1ms being 3600000; 0 means until the item is
  // up and, being first, is the default.
  m_expiry->addItem(QStringLiteral("Until it is up again"), QVariant::fromValue<qint64>(0));
  m_expiry->addItem(QStringLiteral("1 hour"), QVariant::fromValue<qint64>(1h / 1ms));
  m_expiry->addItem(QStringLiteral("4 hours"), QVariant::fromValue<qint64>(4h / 1ms));
  m_expiry->addItem(QStringLiteral("1 day"), QVariant::fromValue<qint64>(24h / 1ms));
}

AckDialog::AckDialog(BoardSession& session, std::string group, QWidget* parent)
    : QDialog(parent), m_session(&session), m_silence(true), m_group(std::move(group)) {
  // A silence has no reason to show, so the empty reason keeps that label hidden.
  build(QStringLiteral("Silence"),
        m_group.empty() ? QStringLiteral("Everything")
                        : QStringLiteral("Group \"%1\"").arg(QString::fromStdString(m_group)),
        {});
  // A silence always ends at a time.
  m_expiry->addItem(QStringLiteral("1 hour"), QVariant::fromValue<qint64>(1h / 1ms));
  m_expiry->addItem(QStringLiteral("4 hours"), QVariant::fromValue<qint64>(4h / 1ms));
  m_expiry->addItem(QStringLiteral("1 day"), QVariant::fromValue<qint64>(24h / 1ms));
}

void AckDialog::build(const QString& title, const QString& subject, const QString& reason) {
  setObjectName(QStringLiteral("AckDialog"));
  setWindowTitle(QStringLiteral("Vexilor - ") + title);
  setModal(false);
  setWindowModality(Qt::NonModal);
  // The box deletes itself when closed, by OK, Cancel, Escape or the session's stop alike.
  setAttribute(Qt::WA_DeleteOnClose);
  setPalette(darkPalette());
  setAutoFillBackground(true);
  setFont(sansSerifFont(13));

  auto* layout = new QVBoxLayout(this);
  m_subject = new QLabel(subject, this);
  m_subject->setFont(sansSerifFont(16, QFont::Bold));
  // Plain text, so names and reasons holding angle brackets are shown as typed, not read as
  // markup.
  m_subject->setTextFormat(Qt::PlainText);
  m_reason = new QLabel(reason, this);
  m_reason->setTextFormat(Qt::PlainText);
  m_reason->setWordWrap(true);
  m_reason->setVisible(!reason.isEmpty());
  layout->addWidget(m_subject);
  layout->addWidget(m_reason);

  auto* form = new QFormLayout;
  m_note = new QLineEdit(this);
  m_note->setMaxLength(kNoteMaxLength);
  m_note->setPlaceholderText(QStringLiteral("optional"));
  form->addRow(QStringLiteral("Note:"), m_note);
  m_expiry = new QComboBox(this);
  form->addRow(QStringLiteral("Ends:"), m_expiry);
  layout->addLayout(form);
  m_status = new QLabel(this);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setWordWrap(true);
  m_status->setVisible(false);
  layout->addWidget(m_status);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  // accepted goes to the overridden accept, which may keep the box open; rejected closes it at
  // once.
  connect(buttons, &QDialogButtonBox::accepted, this, &AckDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &AckDialog::reject);
  layout->addWidget(buttons);
  m_note->setFocus();
  // A box about a board that is gone closes with it, and never holds a close.
  if (m_session) {
    connect(m_session, &BoardSession::stopping, this, &QWidget::close);
    connect(m_session, &BoardSession::acknowledgementWritten, this, &AckDialog::written);
  }
}

std::chrono::milliseconds AckDialog::chosenDuration() const {
  // Reads the millisecond count stored with the chosen entry; with none chosen the empty data
  // reads as 0.
  return std::chrono::milliseconds(m_expiry->currentData().toLongLong());
}

void AckDialog::accept() {
  if (m_ticket != 0) return;  // the last one is still being written
  if (m_session && !m_session->isStopped()) {
    // simplified trims the note and turns each run of whitespace into one space.
    const std::string note = m_note->text().simplified().toStdString();
    // Acknowledging uses the item as the board has it now, with its latest reason.
    m_ticket = m_silence
                   ? m_session->silence(m_group, chosenDuration(), note)
                   : m_session->acknowledge(currentItem(*m_session, m_item), chosenDuration(), note);
  }
  // Nothing asked of the file (the item is up again, the board has stopped).
  if (m_ticket == 0) {
    QDialog::accept();
    return;
  }
  m_status->setText(QStringLiteral("Saving..."));
  // Clears the red colour of an earlier failure.
  m_status->setStyleSheet({});
  m_status->setVisible(true);
  // OK stays off until written answers, so a second click cannot send a second request.
  m_ok->setEnabled(false);
}

void AckDialog::written(quint64 ticket, const QString& why) {
  // The signal comes for every request on the session; only the answer to this box's own ticket
  // counts.
  if (ticket != m_ticket || m_ticket == 0) return;
  // Cleared first, so OK is taken again after a failure.
  m_ticket = 0;
  if (why.isEmpty()) {
    // An empty reason means it is in the file; the box then closes.
    QDialog::accept();
    return;
  }
  // Not made: nothing turned amber; the box says why and OK tries again.
  m_status->setText((m_silence ? QStringLiteral("Not silenced. ")
                               : QStringLiteral("Not acknowledged. ")) +
                    why);
  m_status->setStyleSheet(QStringLiteral("color: #ff6060;"));
  m_ok->setEnabled(true);
}
