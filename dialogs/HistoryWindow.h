// The history window: what the history knows of one board item, opened by a
// click or Enter on its row. One per program, reused: it shows the item last
// chosen. The figures are read on a worker thread; the window says
// "Loading…" meanwhile and never waits for them.
#pragma once

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dialogs/HistoryQueries.h"
#include "model/HistoryTypes.h"
#include "model/WatchItem.h"

class BoardSession;
class CrossThreadCalls;
class HistoryChart;
class HistoryStore;
class QHideEvent;
class QLabel;
class QTableWidget;

// Where the history window reads, or why there is nothing to read.
struct HistorySource {
  std::string path;        // the history file
  std::string offMessage;  // not empty: the history is off or failed, and why
  std::string note;        // a remark to show with the figures (another program records)
};
// What a store says: its file, and its status.
HistorySource historySourceOf(const HistoryStore& store);
// The session's store's; before the checks have started (no store yet), the
// history file all the same; off with HistoryDays=0.
HistorySource historySourceOf(const BoardSession& session);

class HistoryWindow : public QDialog {
  Q_OBJECT

 public:
  // source: asked at every showItem() for the file and the history's status.
  explicit HistoryWindow(std::function<HistorySource()> source, QWidget* parent = nullptr);
  ~HistoryWindow() override;  // a query in flight is abandoned

  // Shows the item's history: the window comes to the front, says
  // "Loading…" and reads the figures anew.
  void showItem(const WatchItem& item);

  // The history key of the item shown; none before the first showItem().
  const std::optional<HistoryKey>& shownKey() const { return m_key; }
  bool isLoading() const { return m_loading; }

  QLabel* titleLabel() const { return m_titleLabel; }
  QLabel* targetLabel() const { return m_targetLabel; }
  // "Loading…", why there is no history, or a remark on it; hidden when empty.
  QLabel* messageLabel() const { return m_messageLabel; }
  // The uptime over each of kUptimeSpans: "99.5 %" or "no record".
  QLabel* uptimeLabel(std::size_t span) const { return m_uptimeLabels.at(span); }
  // When, state, reason and how long it lasted, newest first.
  QTableWidget* changesTable() const { return m_changesTable; }
  HistoryChart* chart() const { return m_chart; }
  // Everything but the item's name and the message line; shown only with figures.
  QWidget* figures() const { return m_figures; }

 signals:
  // The figures of the item shown have arrived, or why there are none.
  void loaded();

 protected:
  // Closing (Escape, the close button) drops the query in flight.
  void hideEvent(QHideEvent* event) override;

 private:
  void showMessage(const QString& text);
  void takeFigures(const HistoryFigures& figures, const QString& note);

  std::function<HistorySource()> m_source;
  std::optional<HistoryKey> m_key;
  bool m_loading = false;

  QLabel* m_titleLabel = nullptr;
  QLabel* m_targetLabel = nullptr;
  QLabel* m_messageLabel = nullptr;
  QWidget* m_figures = nullptr;
  std::array<QLabel*, kUptimeSpans.size()> m_uptimeLabels{};
  QTableWidget* m_changesTable = nullptr;
  HistoryChart* m_chart = nullptr;

  // In this order: the worker can no longer post when the queue goes.
  std::unique_ptr<CrossThreadCalls> m_fromWorker;
  std::unique_ptr<HistoryQueries> m_queries;
};
