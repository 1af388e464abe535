/*
 * Shows the session's acknowledgements and silences as a read-only table and ends the selected one
 * on request. refresh pulls the set from the session, does nothing when it is unchanged, and
 * otherwise rebuilds every row in sorted order while keeping the selected entry selected. m_shown
 * holds the entries in row order, so a row number maps back to its entry. The session's changed
 * signal refreshes only a visible window, and showList refreshes before showing, so a hidden
 * window catches up when opened.
 */
#include "dialogs/AckListWindow.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "board/BoardSession.h"
#include "render/BoardFrame.h"

namespace {
QString timeText(std::int64_t ms) {
  // Local time to the minute; ms counts milliseconds since the epoch.
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QTableWidgetItem* cell(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  // Selectable but never editable; the tooltip repeats the full text.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  item->setToolTip(text);
  return item;
}
}  // namespace

AckListWindow::AckListWindow(BoardSession& session, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_session(&session) {
  setObjectName(QStringLiteral("AckListWindow"));
  setWindowTitle(QStringLiteral("Vexilor - acknowledged and silenced"));
  setModal(false);
  setPalette(darkPalette());
  setAutoFillBackground(true);
  setFont(sansSerifFont(13));
  resize(760, 320);

  auto* layout = new QVBoxLayout(this);
  m_emptyLabel = new QLabel(QStringLiteral("Nothing is acknowledged or silenced."), this);
  layout->addWidget(m_emptyLabel);
  m_table = new QTableWidget(0, 6, this);
  m_table->setHorizontalHeaderLabels({QStringLiteral("What"), QStringLiteral("Reason"),
                                      QStringLiteral("By"), QStringLiteral("Since"),
                                      QStringLiteral("Until"), QStringLiteral("Note")});
  m_table->verticalHeader()->hide();
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_table->setWordWrap(false);
  QHeaderView* header = m_table->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Every column fits its contents except Note, which takes the width left over.
  header->setSectionResizeMode(5, QHeaderView::Stretch);
  layout->addWidget(m_table, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_endButton = new QPushButton(QStringLiteral("End"), this);
  // Not an auto default button, so Enter in the window does not end an entry.
  m_endButton->setAutoDefault(false);
  m_endButton->setEnabled(false);
  buttons->addWidget(m_endButton);
  layout->addLayout(buttons);

  connect(m_endButton, &QPushButton::clicked, this, &AckListWindow::endSelected);
  connect(m_table, &QTableWidget::itemSelectionChanged, this,
          [this] { m_endButton->setEnabled(!m_table->selectedItems().isEmpty()); });
  // The snapshot brings every change of the set, this program's and others'.
  connect(&session, &BoardSession::changed, this, [this] {
    if (isVisible()) refresh();
  });
  connect(&session, &BoardSession::stopping, this, &QWidget::close);
  refresh();
}

void AckListWindow::showList() {
  refresh();
  show();
  raise();
  activateWindow();
}

void AckListWindow::refresh() {
  // Without a session the list reads as empty.
  AcknowledgementSet set = m_session ? m_session->acknowledgements() : noAcknowledgements();
  // An unchanged set leaves the table, its selection and its scroll position as they are.
  if (set == m_set) return;
  // The selection follows its entry when the list changes.
  const int selected = m_table->currentRow();
  std::optional<Acknowledgement> was;
  if (selected >= 0 && static_cast<std::size_t>(selected) < m_shown.size())
    was = m_shown[static_cast<std::size_t>(selected)];
  m_set = std::move(set);
  m_shown = *m_set;
  // Silences first (they cover most), then items by name.
  std::stable_sort(m_shown.begin(), m_shown.end(), [](const auto& a, const auto& b) {
    if (a.isSilence() != b.isSilence()) return a.isSilence();
    return acknowledgementName(a) < acknowledgementName(b);
  });

  // Cleared first so that only the row equal to was is selected after the rebuild.
  m_table->clearSelection();
  m_table->setRowCount(static_cast<int>(m_shown.size()));
  for (int row = 0; row < static_cast<int>(m_shown.size()); ++row) {
    const Acknowledgement& ack = m_shown[static_cast<std::size_t>(row)];
    m_table->setItem(row, 0, cell(QString::fromStdString(acknowledgementName(ack))));
    m_table->setItem(row, 1, cell(QString::fromStdString(ack.reason)));
    m_table->setItem(row, 2, cell(QString::fromStdString(ack.by)));
    m_table->setItem(row, 3, cell(timeText(ack.atMs)));
    m_table->setItem(row, 4,
                     cell(ack.untilMs > 0 ? timeText(ack.untilMs) : QStringLiteral("until up")));
    m_table->setItem(row, 5, cell(QString::fromStdString(ack.note)));
    if (was && *was == ack) m_table->selectRow(row);
  }
  m_emptyLabel->setVisible(m_shown.empty());
  m_endButton->setEnabled(!m_table->selectedItems().isEmpty());
}

void AckListWindow::endSelected() {
  const int row = m_table->currentRow();
  // Needs both a current row and a selection: the current row can outlive a cleared selection.
  if (!m_session || row < 0 || static_cast<std::size_t>(row) >= m_shown.size() ||
      m_table->selectedItems().isEmpty())
    return;
  m_session->endAcknowledgement(m_shown[static_cast<std::size_t>(row)]);
  refresh();  // the store leaves it out at once
}
