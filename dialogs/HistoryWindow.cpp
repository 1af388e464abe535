/*
 * Builds the history dialog and fills it with one item's figures. historySourceOf turns a store's
 * status, or a session's settings, into a file path plus an optional off message or note. showItem
 * resets the name lines, asks the source where to read, then either shows the off message at once
 * or shows "Loading…" and hands the read to HistoryQueries. The worker's callback later runs
 * takeFigures on the queue's thread, which fills the uptime labels, the changes table and the
 * chart. Both paths end by emitting loaded(), and a non-spontaneous hide drops the pending request
 * so a late result is discarded.
 */
#include "dialogs/HistoryWindow.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "board/BoardSession.h"
#include "board/CrossThreadCalls.h"
#include "dialogs/HistoryChart.h"
#include "store/HistoryStore.h"
#include "model/TextFields.h"
#include "platform/PlatformPaths.h"
#include "render/BoardFrame.h"

// The path is set in every case. Off and Failed become an off message, with a fixed text when the
// store gives none; Starting, Recording and Standby keep the file readable and pass the store's
// message on as a note shown beside the figures.
HistorySource historySourceOf(const HistoryStore& store) {
  const HistoryStatus status = store.status();
  HistorySource source;
  source.path = store.path();
  switch (status.state) {
    case HistoryStatus::State::Off:
    case HistoryStatus::State::Failed:
      source.offMessage = status.message.empty() ? "History is off." : status.message;
      break;
    case HistoryStatus::State::Starting:
    case HistoryStatus::State::Recording:
    case HistoryStatus::State::Standby:
      source.note = status.message;
      break;
  }
  return source;
}

// A store, once there, decides through its status. Without one, the file at historyFilePath() is
// read, unless the options are known and historyDays is zero or less; before the options are
// known, the path is used even if history later turns out to be off.
HistorySource historySourceOf(const BoardSession& session) {
  if (const auto& store = session.history()) return historySourceOf(*store);
  HistorySource source;
  if (session.optionsKnown() && session.settings().historyDays <= 0)
    source.offMessage = "History is off (HistoryDays=0).";
  else
    source.path = historyFilePath();
  return source;
}

namespace {
// Indexed in step with kUptimeSpans and m_uptimeLabels: entry i names span i.
constexpr std::array<const char*, kUptimeSpans.size()> kSpanNames{"Last 24 h", "Last 7 days",
                                                                  "Last 30 days"};
const QColor kUpColor{QRgb(BoardColor::kLime)};
const QColor kDownColor(0xFF, 0x50, 0x50);  // the board's red, readable on dark grey
const QColor kUnknownColor(0xA0, 0xA0, 0xA0);
const QColor kDimText(0xB0, 0xB0, 0xB0);

// Selectable so figures can be copied; with no colour the palette's own text colour stays.
QLabel* makeLabel(QWidget* parent, const QFont& font, const QColor* colour = nullptr) {
  auto* label = new QLabel(parent);
  label->setFont(font);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, *colour);
    label->setPalette(p);
  }
  return label;
}

QLabel* makeCaption(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setFont(sansSerifFont(13, QFont::Bold));
  return label;
}

// "Shop / Payments API", as the row's tooltip names it.
QString shownName(const WatchItem& item) {
  // A sensor source shows its redacted target where other items show their title.
  const std::string title =
      item.kind == ItemKind::SensorSource ? redactUrl(item.target) : item.title;
  return QString::fromStdString(item.group + " / " + title);
}

// The target with its password hidden, and a TCP item's ports.
QString itemTarget(const WatchItem& item) {
  // Empty for sensor sources, whose target already stands in the title line, so the target label
  // is hidden for them.
  if (item.target.empty() || item.kind == ItemKind::SensorSource) return {};
  std::string target = redactUrl(item.target);
  if (item.kind == ItemKind::TcpPorts) target += " ports " + item.ports;
  return QString::fromStdString(target);
}

QString uptimeText(const HistoryUptime& uptime) {
  const auto percent = uptime.percent();
  // "no record" when the span holds neither up nor down time, or when percent() yields nothing.
  if (!hasRecord(uptime) || !percent) return QStringLiteral("no record");
  // "100.0 %" only when it was up all the time.
  const double shown = *percent < 100 ? std::min(*percent, 99.9) : *percent;
  return QString::number(shown, 'f', 1) + QStringLiteral(" %");
}

// Up, down and unwatched time of a span, for the figure's tooltip.
QString uptimeDetail(const HistoryUptime& uptime) {
  return QStringLiteral("Up %1, down %2, not known %3")
      .arg(durationText(uptime.upMs), durationText(uptime.downMs), durationText(uptime.unknownMs));
}

// Enabled only: neither selectable nor editable.
QTableWidgetItem* cell(const QString& text, const QColor* colour = nullptr) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsEnabled);
  if (colour) item->setForeground(*colour);
  return item;
}
}  // namespace

// The queue is built before m_queries, which keeps a reference to it; the members' declaration
// order guarantees this.
HistoryWindow::HistoryWindow(std::function<HistorySource()> source, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_source(std::move(source)),
      m_fromWorker(std::make_unique<CrossThreadCalls>()),
      m_queries(std::make_unique<HistoryQueries>(*m_fromWorker)) {
  setObjectName(QStringLiteral("HistoryWindow"));
  setWindowTitle(QStringLiteral("Vexilor history"));
  setModal(false);
  setPalette(darkPalette());
  setAutoFillBackground(true);
  setFont(sansSerifFont(13));
  resize(680, 640);

  auto* layout = new QVBoxLayout(this);
  m_titleLabel = makeLabel(this, sansSerifFont(18, QFont::Bold));
  m_targetLabel = makeLabel(this, sansSerifFont(13), &kDimText);
  m_messageLabel = makeLabel(this, sansSerifFont(13));
  m_messageLabel->setWordWrap(true);
  m_messageLabel->hide();
  layout->addWidget(m_titleLabel);
  layout->addWidget(m_targetLabel);
  layout->addWidget(m_messageLabel);

  m_figures = new QWidget(this);
  auto* figures = new QVBoxLayout(m_figures);
  figures->setContentsMargins(0, 0, 0, 0);
  figures->addWidget(makeCaption(m_figures, QStringLiteral("Uptime")));
  auto* uptime = new QGridLayout;
  for (std::size_t i = 0; i < kUptimeSpans.size(); ++i) {
    const int column = static_cast<int>(i);
    QLabel* name = makeLabel(m_figures, sansSerifFont(12), &kDimText);
    name->setText(QString::fromLatin1(kSpanNames[i]));
    uptime->addWidget(name, 0, column);
    m_uptimeLabels[i] = makeLabel(m_figures, sansSerifFont(20));
    uptime->addWidget(m_uptimeLabels[i], 1, column);
  }
  figures->addLayout(uptime);

  figures->addWidget(makeCaption(m_figures, QStringLiteral("Last changes")));
  m_changesTable = new QTableWidget(0, 4, m_figures);
  m_changesTable->setHorizontalHeaderLabels({QStringLiteral("When"), QStringLiteral("State"),
                                             QStringLiteral("Reason"), QStringLiteral("Lasted")});
  m_changesTable->verticalHeader()->hide();
  m_changesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_changesTable->setSelectionMode(QAbstractItemView::NoSelection);
  // A record to read: keys stay with the window (Escape closes it).
  m_changesTable->setFocusPolicy(Qt::NoFocus);
  m_changesTable->setWordWrap(false);
  QHeaderView* header = m_changesTable->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(2, QHeaderView::Stretch);
  figures->addWidget(m_changesTable, 1);

  figures->addWidget(makeCaption(m_figures, QStringLiteral("Response time, last 24 h")));
  m_chart = new HistoryChart(m_figures);
  m_chart->setFixedHeight(190);
  figures->addWidget(m_chart);
  layout->addWidget(m_figures, 1);
  m_figures->hide();
}

// Resetting m_queries first marks the shared state ended and clears its queue pointer under the
// lock, so the worker cannot post into the queue destroyed next.
HistoryWindow::~HistoryWindow() {
  // The worker may still read; it finishes alone and its result goes nowhere.
  m_queries.reset();
  m_fromWorker.reset();
}

void HistoryWindow::showItem(const WatchItem& item) {
  m_key = historyKeyOf(item);
  m_titleLabel->setText(shownName(item));
  const QString target = itemTarget(item);
  m_targetLabel->setText(target);
  m_targetLabel->setVisible(!target.isEmpty());
  // Hidden at once so the previous item's figures never show under the new item's title.
  m_figures->hide();

  // Without a source function, the default history file is read with no off message or note.
  const HistorySource source = m_source ? m_source() : HistorySource{historyFilePath(), {}, {}};
  if (!source.offMessage.empty()) {
    // Dropping stops an earlier request still in flight from later replacing the off message with
    // figures.
    m_queries->drop();
    m_loading = false;
    showMessage(QString::fromStdString(source.offMessage));
    emit loaded();
  } else {
    // The note is taken now and carried into the callback, so the figures appear with the status
    // as it stood when they were asked for.
    m_loading = true;
    showMessage(QStringLiteral("Loading…"));
    m_queries->ask(source.path, *m_key,
                   [this, note = QString::fromStdString(source.note)](HistoryFigures figures) {
                     takeFigures(figures, note);
                   });
  }
  // Shown and raised in both branches; in the off case loaded() has already been emitted before
  // the window appears.
  show();
  raise();
  activateWindow();
}

void HistoryWindow::showMessage(const QString& text) {
  m_messageLabel->setText(text);
  m_messageLabel->setVisible(!text.isEmpty());
}

void HistoryWindow::takeFigures(const HistoryFigures& figures, const QString& note) {
  m_loading = false;
  // An error replaces the figures; m_figures stays hidden, as showItem left it.
  if (!figures.error.empty()) {
    showMessage(QString::fromStdString(figures.error));
    emit loaded();
    return;
  }
  // A note wins over the unknown-item text; a known item without a note hides the message line.
  showMessage(!note.isEmpty() ? note
              : figures.known ? QString()
                              : QStringLiteral("Nothing has been recorded for this item yet."));
  for (std::size_t i = 0; i < kUptimeSpans.size(); ++i) {
    m_uptimeLabels[i]->setText(uptimeText(figures.uptime[i]));
    m_uptimeLabels[i]->setToolTip(figures.known ? uptimeDetail(figures.uptime[i]) : QString());
  }

  // Setting the row count first lets each setItem below replace the previous item's cells.
  m_changesTable->setRowCount(static_cast<int>(figures.changes.size()));
  for (int row = 0; row < static_cast<int>(figures.changes.size()); ++row) {
    const HistoryChange& c = figures.changes[static_cast<std::size_t>(row)];
    // Any state other than Up or Down is drawn grey.
    const QColor* colour = c.state == ItemState::Up     ? &kUpColor
                           : c.state == ItemState::Down ? &kDownColor
                                                        : &kUnknownColor;
    m_changesTable->setItem(
        row, 0,
        cell(QDateTime::fromMSecsSinceEpoch(c.at).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    m_changesTable->setItem(row, 1, cell(QString::fromLatin1(historyStateName(c.state)), colour));
    QTableWidgetItem* reason = cell(QString::fromStdString(c.reason));
    reason->setToolTip(reason->text());  // the whole of a long reason
    m_changesTable->setItem(row, 2, reason);
    m_changesTable->setItem(
        row, 3,
        cell(durationText(c.lastedMs) + (c.ongoing ? QStringLiteral(" so far") : QString())));
  }

  // setPoints takes its own vector, so the samples are copied out of the const figures.
  m_chart->setPoints(figures.samples, figures.chartFrom, figures.chartTo);
  m_figures->show();
  emit loaded();
}

void HistoryWindow::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // A spontaneous hide comes from the window system, as on minimising; only closing or hide()
  // drops the query, so a minimised window still receives its figures.
  if (event->spontaneous()) return;  // minimised: still open
  m_queries->drop();
  m_loading = false;
}
