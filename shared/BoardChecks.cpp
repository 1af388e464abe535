/*
 * Runs a CheckThread over the window's list and brings its callbacks onto the main thread through
 * CrossThreadCalls. Reports go to the caller's handler, and each pass end goes to passEnded, which
 * feeds the notifier and then repaints. Settings made before start, such as diagnostic mode and a
 * pending reload, are handed to the thread as it starts. stop joins the thread and then drops
 * queued calls.
 */
#include "shared/BoardChecks.h"

#include <utility>

#include "core/CheckThread.h"
#include "core/ProbeErrorReport.h"
#include "core/WatchList.h"
#include "render/BoardFrame.h"
#include "shared/CrossThreadCalls.h"
#include "shared/DesktopNotifier.h"

BoardChecks::BoardChecks(WatchList& list)
    : m_list(list),
      m_notifier(std::make_unique<DesktopNotifier>()),
      m_fromWorkers(std::make_unique<CrossThreadCalls>()) {
  onNotifyLoaded = [this](bool on) { m_notifier->setEnabled(on); };
}

BoardChecks::~BoardChecks() { stop(); }

void BoardChecks::start(const Settings& settings, Repaint repaint, ReportHandler showReport) {
  // After stop, start does nothing, so a stopped object never starts a thread again.
  if (m_thread || m_stopped) return;
  m_repaint = std::move(repaint);
  m_thread = std::make_unique<CheckThread>();
  // Both handlers run on the check thread: they only hand over to this one.
  m_thread->setReportHandler(
      [this, show = std::move(showReport)](std::shared_ptr<ProbeErrorReport> report) {
        post([show, report] {
          // The abandoned check is made when the call runs on the main thread, not when it is
          // posted.
          if (!report->abandoned()) show(report);
        });
      });
  m_thread->setDiagnosticMode(m_diagnosticMode);
  if (m_reloadPending) m_thread->requestReload();
  m_thread->start(m_list, settings, [this] { post([this] { passEnded(); }); });
}

void BoardChecks::passEnded() {
  // Before the first pass nothing goes to the notifier, but the repaint still runs.
  if (m_thread && m_thread->passes() > 0) {
    if (const bool notify = m_thread->settings().notify; notify != m_loadedNotify) {
      m_loadedNotify = notify;
      if (onNotifyLoaded) onNotifyLoaded(notify);
    }
    m_notifier->update(m_list.snapshot());
  }
  if (m_repaint) m_repaint();
}

void BoardChecks::requestReload() {
  m_notifier->resetBaseline();
  if (m_thread)
    m_thread->requestReload();
  else
    m_reloadPending = true;  // taken by the thread as it starts
}

void BoardChecks::stop() {
  if (m_stopped) return;
  m_stopped = true;
  if (m_thread) {
    m_thread->setRepaintHandler(nullptr);
    // A stop request also ends a wait for a diagnostic box.
    m_thread->requestStop();
    // The thread is joined before m_fromWorkers goes, so calls posted while the thread ends are
    // dropped with the rest, and post does nothing afterwards.
    m_thread->join();
    m_thread.reset();
  }
  m_fromWorkers.reset();  // drops calls not yet run
}

void BoardChecks::post(std::function<void()> call) {
  if (m_fromWorkers) m_fromWorkers->post(std::move(call));
}

void BoardChecks::setDiagnosticMode(bool on) {
  m_diagnosticMode = on;
  if (m_thread) m_thread->setDiagnosticMode(on);
}

void BoardChecks::setLoadedNotify(bool on) {
  m_loadedNotify = on;
  if (onNotifyLoaded) onNotifyLoaded(on);
}

bool BoardChecks::lookForStall() {
  const auto since = m_thread ? m_thread->stalledSince() : std::nullopt;
  // The optional is compared as a whole, so a stall starting, ending, or starting anew at another
  // time counts as a change.
  if (since == m_stalledSince) return false;
  m_stalledSince = since;
  m_stalledText = since ? stalledWarningText(*since) : QString();
  return true;
}

bool BoardChecks::firstPassDone() const { return passes() > 0; }

long long BoardChecks::passes() const { return m_thread ? m_thread->passes() : 0; }
