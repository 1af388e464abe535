#include "board/BoardSession.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <utility>

#include "board/CrossThreadCalls.h"
#include "store/AckStore.h"
#include "engine/CheckThread.h"
#include "store/HistoryStore.h"
#include "engine/ProbeErrorReport.h"
#include "model/WatchList.h"
#include "desktop/ConfigFileWatcher.h"
#include "desktop/DesktopNotifier.h"
#include "platform/PlatformPaths.h"

namespace {
// Results alone do not move rows: only other rows, titles, ports or groups do.
bool sameRows(const BoardSnapshotPtr& a, const BoardSnapshotPtr& b) {
  if (a == b) return true;
  if (!a || !b || a->items.size() != b->items.size()) return false;
  for (std::size_t i = 0; i < a->items.size(); ++i) {
    const WatchItem &x = a->items[i], &y = b->items[i];
    if (x.group != y.group || x.title != y.title || x.kind != y.kind || x.target != y.target ||
        x.ports != y.ports || isItemShown(x) != isItemShown(y))
      return false;
  }
  return true;
}
}  // namespace

BoardSession::BoardSession(std::string configFile, QWidget* window)
    : m_window(window),
      m_configFile(std::move(configFile)),
      m_snapshot(makeBoardSnapshot({})),
      m_notifier(std::make_unique<DesktopNotifier>()),
      m_fromWorkers(std::make_unique<CrossThreadCalls>()) {
  // Until the load has read them: the defaults, and the file it will read.
  m_settings.configFile = watchedConfigFile(m_configFile);
  m_settings.requestedFile = m_configFile;

  // The file is watched from the start; on the first run its folder does not
  // exist yet and is waited for until the load has made it.
  m_watcher = new ConfigFileWatcher(this);
  connect(m_watcher, &ConfigFileWatcher::changed, this, &BoardSession::requestReload);
  m_watcher->watch(watchedConfigFile(m_configFile));

  m_stallTimer = new QTimer(this);
  m_stallTimer->setSingleShot(true);
  m_stallTimer->setTimerType(Qt::PreciseTimer);
  connect(m_stallTimer, &QTimer::timeout, this, &BoardSession::lookForStall);

  loadFirst();
}

BoardSession::~BoardSession() { stop(); }

void BoardSession::post(std::function<void()> call) {
  if (m_fromWorkers) m_fromWorkers->post(std::move(call));
}

// ---- the first load ----

void BoardSession::loadFirst() {
  // Includes may take their full time limit each: the window shows (an empty
  // board) and answers meanwhile, and a stop ends the fetches at once. The
  // results come back through the hand-over queue; stop() joins this thread
  // before it drops the queue, so the session exists while they are posted.
  m_loader = std::jthread([this, file = m_configFile](std::stop_token stop) {
    WatchList list;
    Settings settings;
    std::string error;
    try {
      // The first run copies the template to the per-user file; one that
      // still does not exist is an error, not an empty board.
      if (file.empty()) existingPerUserConfigFile();
      settings = loadConfig(list, file, stop, [this](const Settings& options) {
        post([this, options] { takeOptions(options); });
      });
    } catch (const std::exception& e) {
      error = e.what();
      settings.configFile = file.empty() ? perUserConfigFile() : file;
      settings.requestedFile = file;
      list.replace({makeFailedConfig(settings.configFile, error)});
    }
    if (stop.stop_requested()) return;
    post([this, snapshot = makeBoardSnapshot(list.take()), settings, error] {
      takeFirstLoad(snapshot, settings, error);
    });
  });
}

void BoardSession::takeOptions(const Settings& settings) {
  if (m_stopped || m_optionsKnown) return;
  m_settings = settings;
  m_optionsKnown = true;
  m_loadedNotify = settings.notify;
  m_notifier->setEnabled(settings.notify);
  emit notifyLoaded(settings.notify);
  emit optionsRead();
}

QString BoardSession::footNoteFor(const Settings& settings) const {
  if (settings.unusedLines > 0) return unusedLinesNote(settings.unusedLines);
  if (!settings.untouchedTemplate) return {};
  return QString(m_firstRunHint).replace(QStringLiteral("{file}"),
                                         QString::fromStdString(settings.configFile));
}

void BoardSession::takeFirstLoad(const BoardSnapshotPtr& snapshot, const Settings& settings,
                                 const std::string& error) {
  if (m_stopped) return;
  if (m_loader.joinable()) m_loader.join();  // it has posted this call and ends now
  takeOptions(settings);  // a failed load read none: the defaults
  m_settings = settings;
  m_snapshot = snapshot;
  m_footNote = footNoteFor(settings);
  m_firstLoadFinished = true;
  emit firstLoadDone();
  emit changed();  // the loaded board, before the first results
  if (!error.empty()) showErrorBox(QString::fromStdString(error));
  if (m_startRequested) startThread();
}

// ---- the checks ----

void BoardSession::start() {
  if (m_stopped || m_startRequested) return;
  m_startRequested = true;
  if (m_firstLoadFinished) startThread();
}

void BoardSession::startThread() {
  if (m_thread || m_stopped) return;
  m_thread = std::make_unique<CheckThread>();
  // Both handlers run on the check thread: they only hand over to this one.
  m_thread->setReportHandler([this](std::shared_ptr<ProbeErrorReport> report) {
    post([this, report] {
      if (!report->abandoned()) showReport(report);
    });
  });
  m_thread->setDiagnosticMode(m_diagnosticMode);
  if (m_settings.historyDays > 0)
    m_history = std::make_shared<HistoryStore>(historyFilePath(), m_settings.historyDays);
  m_thread->setHistory(m_history);
  m_acks = std::make_shared<AckStore>(historyFilePath());
  m_acks->setAddedHandler([this](std::uint64_t ticket, const std::string& why) {
    post([this, ticket, why] {
      emit acknowledgementWritten(static_cast<quint64>(ticket), QString::fromStdString(why));
    });
  });
  m_thread->setAcknowledgements(m_acks);
  if (m_reloadPending) m_thread->requestReload();
  // On the check thread. New response times alone change nothing drawn: they
  // wait for the next paint instead of waking the GUI thread every pass.
  m_thread->start(m_snapshot->items, m_settings,
                  [this, last = BoardSnapshotPtr()](BoardSnapshotPtr snapshot) mutable {
                    std::lock_guard<std::mutex> g(m_newTimesLock);
                    if (snapshot->newTimesOnly && last) {
                      m_newTimes = {last, std::move(snapshot)};
                      return;
                    }
                    m_newTimes = {};
                    last = snapshot;
                    post([this, snapshot = std::move(snapshot)] { takeSnapshot(snapshot); });
                  });
  scheduleStallLook();
}

void BoardSession::takeSnapshot(BoardSnapshotPtr snapshot) {
  if (m_stopped) return;
  // New response times alone change nothing drawn: kept for the tooltips,
  // with no repaint.
  const bool sameBoard =
      m_snapshot->items.size() == snapshot->items.size() &&
      std::equal(m_snapshot->items.begin(), m_snapshot->items.end(), snapshot->items.begin(),
                 sameResult) &&
      (m_snapshot->passes > 0) == (snapshot->passes > 0) && m_snapshot->acks == snapshot->acks;
  const QString footNote = m_footNote;
  const BoardState state = m_state;
  const BoardSnapshotPtr before = m_snapshot;
  m_snapshot = std::move(snapshot);
  m_taken = m_snapshot;
  bool lookChanged = false;
  if (m_snapshot->passes > 0) {
    // A reload may have switched the notifications, the board's look and mended lines.
    const Settings loaded = m_thread->settings();
    m_footNote = footNoteFor(loaded);
    lookChanged = loaded.scale != m_settings.scale || loaded.marks != m_settings.marks;
    m_settings.scale = loaded.scale;
    m_settings.marks = loaded.marks;
    if (const bool notify = loaded.notify; notify != m_loadedNotify) {
      m_loadedNotify = notify;
      m_notifier->setEnabled(notify);
      emit notifyLoaded(notify);
    }
    m_notifier->update(m_snapshot->items);
  }
  m_state = boardState(*m_snapshot, m_stalledSince.has_value());
  if (sameBoard && state == m_state && footNote == m_footNote && !lookChanged) return;
  // Most changes are a few results on an unchanged board: only their rows
  // need a repaint.
  m_onlyResultsChanged = state == m_state && footNote == m_footNote && !lookChanged &&
                         (before->passes > 0) == (m_snapshot->passes > 0) &&
                         before->acks == m_snapshot->acks && sameRows(before, m_snapshot);
  m_changedItems.clear();
  if (m_onlyResultsChanged)
    for (std::size_t i = 0; i < m_snapshot->items.size(); ++i)
      if (!sameResult(before->items[i], m_snapshot->items[i])) m_changedItems.push_back(i);
  emit changed();
  m_onlyResultsChanged = false;
}

std::optional<QRegion> BoardSession::changedRegion(BoardLayout layout, bool errorsOnly) const {
  // With errors only, a change of state adds or removes rows (the dock
  // panel keeps its rows and leaves out details).
  if (!m_onlyResultsChanged || (errorsOnly && layout != BoardLayout::DockPanel))
    return std::nullopt;
  const PaintedBoard& p = painted(layout);
  if (!p.snapshot || !sameRows(p.snapshot, m_snapshot)) return std::nullopt;
  // Room for the focus frame that BoardRowTips draws around a row.
  const int pad = std::max(2, static_cast<int>(2 * p.scale)) + 3;
  QRegion region;
  for (const std::size_t item : m_changedItems) {
    // Rows are in item order; an item without a row is not on the board.
    const auto row = std::lower_bound(p.rows.begin(), p.rows.end(), item,
                                      [](const BoardRow& r, std::size_t i) { return r.item < i; });
    if (row == p.rows.end() || row->item != item) continue;
    const BoardRect& r = row->rect;
    region += QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1))
                  .adjusted(-pad, -pad, pad, pad);
  }
  return region;
}

void BoardSession::lookForStall() {
  if (m_stopped) return;
  const auto since = m_thread ? m_thread->stalledSince() : std::nullopt;
  scheduleStallLook();
  if (since == m_stalledSince) return;
  m_stalledSince = since;
  m_stalledText = since ? stalledWarningText(*since) : QString();
  m_state = boardState(*m_snapshot, since.has_value());
  emit changed();
}

void BoardSession::scheduleStallLook() {
  if (m_stopped || !m_thread) return;
  using namespace std::chrono;
  // While stalled: every kStallLookInterval, for the moment probing moves
  // again. Otherwise: when the stall would begin; each probe moves that
  // moment on, and the look then only sets the next one.
  milliseconds wait = kStallLookInterval;
  if (!m_thread->stalledSince()) {
    const auto begins = m_thread->stallBegins();
    if (!begins) return;  // the thread has ended
    wait = ceil<milliseconds>(*begins - steady_clock::now());
  }
  m_stallTimer->start(std::max(wait, milliseconds(1)));
}

void BoardSession::setStallMargin(std::chrono::milliseconds margin) {
  if (!m_thread) return;
  m_thread->setStallMargin(margin);
  scheduleStallLook();
}

void BoardSession::requestReload() {
  if (m_stopped) return;
  if (m_thread)
    m_thread->requestReload();
  else
    m_reloadPending = true;  // taken by the thread as it starts
}

long long BoardSession::passes() const { return m_thread ? m_thread->passes() : 0; }

void BoardSession::setDiagnosticMode(bool on) {
  m_diagnosticMode = on;
  if (m_thread) m_thread->setDiagnosticMode(on);
}

void BoardSession::setNotify(bool on) { m_notifier->setEnabled(on); }

namespace {
std::int64_t nowMs() { return toHistoryTime(std::chrono::system_clock::now()); }
}  // namespace

std::uint64_t BoardSession::acknowledge(const WatchItem& item, std::chrono::milliseconds duration,
                                        const std::string& note) {
  if (m_stopped || !m_acks || !isItemDown(item)) return 0;
  const std::int64_t now = nowMs();
  return m_acks->add(
      acknowledgeItem(item, now, duration.count() > 0 ? now + duration.count() : 0, note));
}

std::uint64_t BoardSession::silence(const std::string& group, std::chrono::milliseconds duration,
                                    const std::string& note) {
  if (m_stopped || !m_acks || duration.count() <= 0) return 0;
  const std::int64_t now = nowMs();
  return m_acks->add(::silence(group, now, now + duration.count(), note));
}

void BoardSession::endAcknowledgement(const Acknowledgement& ack) {
  if (m_stopped || !m_acks) return;
  m_acks->end(ack);
}

AcknowledgementSet BoardSession::acknowledgements() const {
  return m_acks ? m_acks->current() : noAcknowledgements();
}

// ---- showing ----

void BoardSession::takeNewTimes() {
  std::lock_guard<std::mutex> g(m_newTimesLock);
  // Only on top of the snapshot they follow: one handed over before them
  // may still be on its way.
  if (m_newTimes.times && m_newTimes.base == m_taken) m_snapshot = m_newTimes.times;
}

void BoardSession::paint(QPainter& painter, const QWidget& window, BoardLayout layout,
                         bool errorsOnly, bool autoHide, const QRect& area) {
  if (!m_stopped) takeNewTimes();
  const bool first = !m_painted;
  m_painted = true;
  if (first) start();
  BoardOptions options;
  options.layout = layout;
  options.windowLeft = window.x();
  options.width = window.width();
  options.height = window.height();
  options.boardTop = boardTopOf(layout);
  options.errorsOnly = errorsOnly;
  options.autoHide = autoHide;
  options.marks = m_settings.marks;
  options.closing = &m_closing;
  if (!area.isEmpty() && !area.contains(window.rect()))
    options.area = {area.left(), area.top(), area.right() + 1, area.bottom() + 1};
  const bool dockPanel = layout == BoardLayout::DockPanel;
  double scale = 1;
  if (layout == BoardLayout::Dashboard) {
    ScaleFound& f = m_scaleFound;
    if (!sameRows(f.snapshot, m_snapshot) || f.width != options.width ||
        f.height != options.height || f.fixed != m_settings.scale || f.marks != options.marks) {
      f = {m_snapshot, options.width, options.height, m_settings.scale, options.marks,
           boardScale(m_snapshot->items, options, painter.font(), m_settings.scale)};
    }
    f.snapshot = m_snapshot;
    scale = f.scale;
  }
  BoardResult result =
      paintBoard(painter, m_snapshot, options, m_state,
                 m_paintCaches[static_cast<std::size_t>(layout)],
                 dockPanel ? QString() : m_stalledText, dockPanel ? QString() : m_footNote, scale);
  m_paintedBoards[static_cast<std::size_t>(layout)] = {m_snapshot, std::move(result.rows), scale};
  if (first) traceFirstPaint();
}

void BoardSession::showReport(const std::shared_ptr<ProbeErrorReport>& report) {
  // Closing the box releases a check thread that waits for it.
  showErrorBox(QString::fromStdString(report->text()), [report] { report->acknowledge(); });
}

void BoardSession::showErrorBox(const QString& text, std::function<void()> closed) {
  if (!m_window) return;
  auto* box = new QMessageBox(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), text,
                              QMessageBox::Ok, m_window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Not window-modal: a modal box would make the window system's close
  // request for the window be ignored while it is open.
  box->setWindowModality(Qt::NonModal);
  if (closed) connect(box, &QMessageBox::finished, box, std::move(closed));
  box->show();
}

// ---- the end ----

void BoardSession::stop() {
  if (m_stopped) return;
  m_stopped = true;
  m_closing = true;
  emit stopping();
  if (m_loader.joinable()) {
    m_loader.request_stop();  // ends include fetches in progress
    m_loader.join();
  }
  m_stallTimer->stop();
  m_watcher->stop();
  if (m_thread) {
    m_thread->setPublishHandler(nullptr);
    // A stop request also ends a wait for a diagnostic box.
    m_thread->requestStop();
    m_thread->join();
    m_thread.reset();
  }
  // Its last pass written, within a bounded wait.
  if (m_history) m_history->stop();
  if (m_acks) m_acks->stop();
  m_fromWorkers.reset();  // drops calls not yet run
  m_newTimes = {};
  m_taken.reset();
  // Boxes still open speak of a board that is gone, and none may keep the
  // program alive.
  if (m_window)
    for (QMessageBox* box : m_window->findChildren<QMessageBox*>()) box->close();
  m_snapshot = makeBoardSnapshot({});
  m_paintedBoards = {};
  m_scaleFound = {};
}
