// The board behind a window: the configuration file and its watcher, the
// first load (off the GUI thread), the check thread, reloads, the snapshots
// it publishes and the board's state, the stalled-checks look, the desktop
// notifications, the error boxes and the orderly stop. A window owns one and
// only shows it: it paints snapshot() in state() and repaints on changed().
// Everything here runs on the GUI thread; workers reach it only through the
// one hand-over queue.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QRect>
#include <QRegion>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/BoardSnapshot.h"
#include "config/ConfigLoader.h"
#include "render/BoardFrame.h"

class AckStore;
class CheckThread;
class ConfigFileWatcher;
class CrossThreadCalls;
class DesktopNotifier;
class HistoryStore;
class ProbeErrorReport;
class QMessageBox;
class QPainter;
class QWidget;

class BoardSession : public QObject {
  Q_OBJECT

 public:
  // A stalled check thread publishes nothing, so the session looks by
  // itself: once at the moment a stall would begin, and while stalled this
  // often, for its end.
  static constexpr std::chrono::milliseconds kStallLookInterval{1000};

  // configFile: the file to show (empty: the per-user file, made from the
  // template on the first run). window: where the error boxes belong. The
  // first load starts now, on a thread of its own; the window shows an
  // empty board meanwhile and a close ends it at once.
  BoardSession(std::string configFile, QWidget* window);
  ~BoardSession() override;  // stop()
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  // The checks begin: the check thread starts as soon as the first load is
  // in (at once when it is). Later calls, and calls after stop(), do nothing.
  void start();
  // The configuration changed: the check thread reloads before its next
  // pass (or as it starts). Items the reload kept keep what the
  // notifications announced for them; changes not yet sent stay due.
  void requestReload();
  // The orderly stop: the first load ended, the watcher off, the check
  // thread stopped (also out of a wait for a diagnostic box) and joined,
  // queued hand-overs dropped, the error boxes closed, the board emptied.
  // Later calls do nothing.
  void stop();
  bool isStopped() const { return m_stopped; }

  // Paints the board into `window` as `layout` shows it, in the painter's
  // font (the window's board font): the frame in the board's state, the
  // board, and the stalled warning (not in the dock panel). The first paint
  // of any window starts the checks.
  // `area`, when not empty, is the part the paint is clipped to (the
  // window's paint event's): only rows that reach into it are drawn.
  void paint(QPainter& painter, const QWidget& window, BoardLayout layout, bool errorsOnly = false,
             bool autoHide = false, const QRect& area = QRect());
  // After changed(): where the last paint in `layout` showed the rows whose
  // results changed, when nothing else changed (rows, state, notes, look,
  // acknowledgements): repainting that region is enough. Empty when the
  // whole window must be repainted.
  std::optional<QRegion> changedRegion(BoardLayout layout, bool errorsOnly = false) const;
  // What the last paint in a layout showed: its snapshot and where each row
  // stood, for tooltips, clicks and keys on the window.
  struct PaintedBoard {
    BoardSnapshotPtr snapshot;
    std::vector<BoardRow> rows;
    double scale = 1;  // how much the board was enlarged (the dashboard's Scale)
  };
  const PaintedBoard& painted(BoardLayout layout) const {
    return m_paintedBoards[static_cast<std::size_t>(layout)];
  }

  // What the windows show. The snapshot is never null: empty until the
  // first load is in, then the last one the check thread published.
  const BoardSnapshotPtr& snapshot() const { return m_snapshot; }
  // Checking until the first pass has ended, Stalled while probing has
  // stalled, else Down when anything shown is down, else Up. Found from the
  // snapshot when it arrives, so one change paints once.
  BoardState state() const { return m_state; }
  // "Checks stalled since HH:MM:SS" while stalled, else empty.
  const QString& stalledText() const { return m_stalledText; }
  // "N lines not understood: vexilor-check --lint" while the file last
  // loaded has lines the loader does not use, else empty.
  const QString& footNote() const { return m_footNote; }
  // The foot note while the file is still the untouched first-run template
  // ("{file}" stands for its path); set by the window before the first load ends.
  void setFirstRunHint(QString hint) { m_firstRunHint = std::move(hint); }
  // Set by stop(): a drawing in progress ends at its next check point.
  const std::atomic<bool>& closingFlag() const { return m_closing; }

  // The first load's options; configFile is known from the start.
  const Settings& settings() const { return m_settings; }
  bool optionsKnown() const { return m_optionsKnown; }
  bool firstLoadFinished() const { return m_firstLoadFinished; }
  long long passes() const;

  // Probe errors in boxes that hold the check thread until closed.
  void setDiagnosticMode(bool on);
  // Desktop notifications on or off, in memory only.
  void setNotify(bool on);

  DesktopNotifier* notifier() const { return m_notifier.get(); }
  // Acknowledging and silencing, shared with every program of the user
  // through the history file; each shows on the board once it is in the
  // file, with the check thread's next snapshot (at once between passes,
  // else after the probe under way), and acknowledgementWritten() tells how
  // it went. Nothing happens before the checks start. Both return the
  // ticket that signal names, 0 when nothing was asked of the file.
  // An item as shown, for `duration` (zero: until it is up again).
  std::uint64_t acknowledge(const WatchItem& item, std::chrono::milliseconds duration,
                            const std::string& note);
  // A group (empty: everything) for `duration` (more than zero).
  std::uint64_t silence(const std::string& group, std::chrono::milliseconds duration,
                        const std::string& note);
  void endAcknowledgement(const Acknowledgement& ack);
  // What is acknowledged or silenced now (never null).
  AcknowledgementSet acknowledgements() const;
  const std::shared_ptr<AckStore>& ackStore() const { return m_acks; }
  // The history the check thread records into; null while there is none
  // (before the checks start, or HistoryDays=0).
  const std::shared_ptr<HistoryStore>& history() const { return m_history; }
  CheckThread* checkThread() const { return m_thread.get(); }
  ConfigFileWatcher* configWatcher() const { return m_watcher; }
  QTimer* stallTimer() const { return m_stallTimer; }
  // Sets the check thread's stall margin (tests shorten it) and looks again
  // when the stall would now begin.
  void setStallMargin(std::chrono::milliseconds margin);

 signals:
  // The first load has read the options, before any include is fetched (or
  // the load failed: then the defaults). Comes once.
  void optionsRead();
  void firstLoadDone();
  // The snapshot, the state or the stalled warning changed: repaint.
  void changed();
  // A load switched desktop notifications on or off (the first load, and
  // reloads that change Notify); the notifier already follows.
  void notifyLoaded(bool on);
  // An acknowledgement or silence asked for is in the file (why empty), or
  // was not made, and why.
  void acknowledgementWritten(quint64 ticket, const QString& why);
  // stop() has begun: the boxes and windows that speak of this board close.
  void stopping();

 private:
  void loadFirst();
  void takeOptions(const Settings& settings);
  void takeFirstLoad(const BoardSnapshotPtr& snapshot, const Settings& settings,
                     const std::string& error);
  void startThread();
  // A snapshot published by the check thread, on the GUI thread.
  void takeSnapshot(BoardSnapshotPtr snapshot);
  // The check thread's newest response times, when they follow the snapshot
  // taken last; before a paint, so that its tooltips tell them.
  void takeNewTimes();
  void lookForStall();
  // Sets the stall look's single shot for the next moment worth a look.
  void scheduleStallLook();
  void showReport(const std::shared_ptr<ProbeErrorReport>& report);
  // A non-modal error box: it never blocks the window nor a close request,
  // and stop() closes it. `closed` runs when the user closes it.
  void showErrorBox(const QString& text, std::function<void()> closed = {});
  // Hands a call from a worker thread to the GUI thread; dropped after stop().
  void post(std::function<void()> call);

  QPointer<QWidget> m_window;
  std::string m_configFile;  // as asked for; empty: the per-user file
  Settings m_settings;
  BoardSnapshotPtr m_snapshot;
  BoardState m_state = BoardState::Checking;
  QString m_stalledText;
  QString m_footNote;
  QString m_firstRunHint;
  // Lines not understood first, else the first-run hint, else nothing.
  QString footNoteFor(const Settings& settings) const;
  std::array<PaintedBoard, 3> m_paintedBoards;  // by layout
  // What each layout's paints keep, so that rows that did not change are
  // drawn again as they were.
  std::array<BoardPaintCache, 3> m_paintCaches;
  // The dashboard's automatic scale, found again when the rows, the
  // window's size or the options of the look change.
  struct ScaleFound {
    BoardSnapshotPtr snapshot;
    int width = 0, height = 0;
    double fixed = -1;
    bool marks = false;
    double scale = 1;
  } m_scaleFound;
  std::optional<std::chrono::steady_clock::time_point> m_stalledSince;
  // The items whose results alone changed with the last changed(); empty
  // unless m_onlyResultsChanged.
  std::vector<std::size_t> m_changedItems;
  bool m_onlyResultsChanged = false;
  std::atomic<bool> m_closing{false};
  bool m_optionsKnown = false;
  bool m_firstLoadFinished = false;
  bool m_startRequested = false;
  bool m_reloadPending = false;  // a change reported before the thread existed
  bool m_diagnosticMode = false;
  bool m_loadedNotify = false;
  bool m_painted = false;
  bool m_stopped = false;

  std::unique_ptr<DesktopNotifier> m_notifier;
  ConfigFileWatcher* m_watcher = nullptr;
  QTimer* m_stallTimer = nullptr;
  std::unique_ptr<CrossThreadCalls> m_fromWorkers;
  BoardSnapshotPtr m_taken;  // the snapshot handed over last, as takeSnapshot() took it
  // A snapshot of new response times alone and the one handed over before
  // it, set by the check thread's publish handler.
  struct NewTimes {
    BoardSnapshotPtr base, times;
  };
  std::mutex m_newTimesLock;
  NewTimes m_newTimes;  // under m_newTimesLock
  std::shared_ptr<HistoryStore> m_history;
  std::shared_ptr<AckStore> m_acks;
  std::unique_ptr<CheckThread> m_thread;
  std::jthread m_loader;  // the first load; last: stopped and joined first
};
