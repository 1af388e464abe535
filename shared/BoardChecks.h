// The checking behind a board window, driven from the main thread: the check
// thread over the window's list, its repaint requests and reports handed to
// the main thread, desktop notifications after each pass, and the look for
// stalled checks. Declared after the list it checks, so that it stops first.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/ConfigLoader.h"

class CheckThread;
class CrossThreadCalls;
class DesktopNotifier;
class ProbeErrorReport;
class WatchList;

class BoardChecks {
 public:
  using Repaint = std::function<void()>;
  using ReportHandler = std::function<void(std::shared_ptr<ProbeErrorReport>)>;

  explicit BoardChecks(WatchList& list);
  ~BoardChecks();  // stops
  BoardChecks(const BoardChecks&) = delete;
  BoardChecks& operator=(const BoardChecks&) = delete;

  // Starts the check thread, once, with these settings. After each change of
  // results the notifier gets the list, then `repaint` runs; `showReport`
  // shows a probe's diagnostic report. Both run on the main thread, never
  // after stop().
  void start(const Settings& settings, Repaint repaint, ReportHandler showReport);
  bool started() const { return m_thread != nullptr; }
  // The configuration changed: the thread reloads before its next pass (or
  // as it starts), and the first pass after sets the notifier's baseline.
  void requestReload();
  // The orderly stop: the thread stopped and joined, handed-over calls
  // dropped. Later calls do nothing.
  void stop();
  // Runs `call` from a worker thread later on the main thread, unless stopped.
  void post(std::function<void()> call);

  void setDiagnosticMode(bool on);
  // Notify as a load read it. When a reload reads a different value,
  // `onNotifyLoaded` gets it (default: the notifier follows it).
  void setLoadedNotify(bool on);
  std::function<void(bool)> onNotifyLoaded;

  // Looks whether probing has stalled; true when that changed.
  bool lookForStall();
  // "Checks stalled since HH:MM:SS" while stalled, else empty.
  const QString& stalledText() const { return m_stalledText; }
  // True once the thread has ended its first pass.
  bool firstPassDone() const;
  long long passes() const;

  CheckThread* thread() const { return m_thread.get(); }
  DesktopNotifier* notifier() const { return m_notifier.get(); }

 private:
  void passEnded();

  WatchList& m_list;
  std::unique_ptr<DesktopNotifier> m_notifier;
  std::unique_ptr<CrossThreadCalls> m_fromWorkers;
  std::unique_ptr<CheckThread> m_thread;
  Repaint m_repaint;
  bool m_stopped = false;
  bool m_reloadPending = false;  // a change reported before the thread existed
  bool m_diagnosticMode = false;
  bool m_loadedNotify = false;
  std::optional<std::chrono::steady_clock::time_point> m_stalledSince;
  QString m_stalledText;
};
