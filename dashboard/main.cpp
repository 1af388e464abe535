// VexilorMetro: the full-screen dashboard.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QPalette>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <cstdio>

#include "core/HttpGet.h"
#include "dashboard/DashboardWindow.h"
#include "shared/AboutDialog.h"
#include "shared/WindowProgramArguments.h"
#include "shared/X11Window.h"

namespace {
// The dark theme: Fusion with a dark palette.
void applyDarkTheme(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  QPalette p;
  const QColor window(0x1F, 0x1F, 0x1F), base(0x2B, 0x2B, 0x2B), text(0xF0, 0xF0, 0xF0);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, QColor(0x4C, 0xA8, 0xFF));
  p.setColor(QPalette::Highlight, QColor(0x26, 0x7D, 0xD4));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  app.setPalette(p);
}

// SIGTERM, SIGINT and SIGHUP as an ordinary close request: the program then
// ends in order with status 0. The signals are blocked before any thread
// starts (threads inherit the mask) and read from a descriptor on the main
// thread, so no signal handler is needed.
class TerminationSignals {
 public:
  TerminationSignals() {
    sigemptyset(&m_set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_set, s);
    if (pthread_sigmask(SIG_BLOCK, &m_set, nullptr) != 0) return;
    m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_fd < 0) pthread_sigmask(SIG_UNBLOCK, &m_set, nullptr);  // their default action then
  }
  ~TerminationSignals() {
    if (m_fd >= 0) close(m_fd);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Runs onSignal on the main thread for each signal; the watch on the
  // descriptor belongs to `owner` (the application, which goes first).
  template <class F>
  void onSignal(QObject* owner, F onSignal) {
    if (m_fd < 0) return;
    auto* notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, onSignal] {
      signalfd_siginfo info{};
      while (read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onSignal();
    });
  }

 private:
  sigset_t m_set{};
  int m_fd = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const WindowProgramArguments args = parseWindowProgramArguments(
      argc, argv, "VexilorMetro",
      "A full-screen dashboard of the watched ports and HTTP endpoints.");
  if (args.exitCode >= 0) return args.exitCode;
  if (!displayAvailable()) {
    std::fprintf(stderr,
                 "VexilorMetro: no display to show the dashboard on. Start it from a desktop "
                 "session (DISPLAY or WAYLAND_DISPLAY must be set).\n");
    return 1;
  }
  TerminationSignals terminationSignals;
  httpGlobalInit();
  QApplication app(argc, argv);
  QApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents);
  applyDarkTheme(app);
  QApplication::setApplicationName(QStringLiteral("Vexilor"));
  QApplication::setApplicationDisplayName(QStringLiteral("Vexilor"));

  // The program's windows: the dashboard, and its about window (made at
  // start, like the side bar's, though the dashboard offers no way to show it).
  DashboardWindow window(nullptr, args.configFile);
  AboutDialog about;
  window.showFullScreen();
  terminationSignals.onSignal(&app, [&window] {
    window.close();  // the orderly stop
    QApplication::quit();
  });
  return QApplication::exec();  // the window's destructor runs the orderly stop
}
