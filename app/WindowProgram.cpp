#include "app/WindowProgram.h"

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Version.h"
#include "app/SingleInstance.h"
#include "config/ConfigLoader.h"
#include "probe/HttpGet.h"
#include "desktop/SessionBusClient.h"
#include "desktop/X11Desktop.h"

WindowProgramArguments parseWindowProgramArguments(int& argc, char** argv, const char* program,
                                                   const char* description) {
  WindowProgramArguments result;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--version") == 0) {
      std::printf("%s %s\n", program, kVersionText);
      result.exitCode = 0;
      return result;
    }
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::printf(
          "usage: %s [--config FILE] [Qt options]\n"
          "       %s --version | --help\n"
          "%s\n"
          "  --config FILE  show FILE instead of the per-user configuration and follow\n"
          "                 changes in its folder\n"
          "  --version      print the version and exit\n"
          "  --help         print this text and exit\n",
          program, program, description);
      result.exitCode = 0;
      return result;
    }
    if (std::strcmp(a, "--config") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "%s: --config needs a file name.\n", program);
        result.exitCode = 2;
        return result;
      }
      result.configFile = argv[++i];
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return result;
}

// SIGTERM, SIGINT and SIGHUP as an ordinary close request. The signals are
// blocked before any thread starts and read from a descriptor on the GUI
// thread, so no signal handler is needed.
class WindowProgram::TerminationSignals {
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

  // Runs onSignal on the GUI thread for each signal, while `owner` exists.
  void onSignal(QObject* owner, std::function<void()> onSignal) {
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

WindowProgram::WindowProgram(int& argc, char** argv, const WindowProgramInfo& info) {
  // Two heaps serve the GUI thread and the check thread; the short-lived and
  // mostly idle threads (the first load, the lookups, Qt's own) share them
  // instead of keeping a heap each for the program's life.
  mallopt(M_ARENA_MAX, 2);
  const WindowProgramArguments args =
      parseWindowProgramArguments(argc, argv, info.name, info.description);
  m_earlyExit = args.exitCode;
  m_configFile = args.configFile;
  if (m_earlyExit >= 0) return;
  if (info.needsX11 && xcbWantedOnWayland(std::getenv("QT_QPA_PLATFORM"),
                                          std::getenv("WAYLAND_DISPLAY"),
                                          std::getenv("XDG_SESSION_TYPE")))
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (!displayAvailable()) {
    std::fprintf(stderr, "%s: %s\n", info.name, info.noDisplay);
    m_earlyExit = 1;
    return;
  }
  if (info.singleInstance && !claimDisplayAndFile(info.name)) return;
  m_signals = std::make_unique<TerminationSignals>();
  hideHangingSessionBus(std::chrono::milliseconds(1500));
  httpGlobalInit();
  m_app = std::make_unique<QApplication>(argc, argv);
  // The name is the X11 window class (the desktop entry's StartupWMClass);
  // the display name ends the title of every other window of the program.
  QApplication::setApplicationName(QString::fromUtf8(info.name));
  QApplication::setApplicationDisplayName(QString::fromUtf8(info.title));
}

WindowProgram::~WindowProgram() = default;

bool WindowProgram::claimDisplayAndFile(const char* name) {
  const std::string display = displayName(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                          std::getenv("WAYLAND_DISPLAY"));
  // The same file however it was named: the per-user file without --config,
  // links resolved.
  std::error_code ec;
  std::string file = watchedConfigFile(m_configFile);
  if (const auto canonical = std::filesystem::weakly_canonical(file, ec); !ec)
    file = canonical.string();
  m_instance = std::make_unique<SingleInstance>(name, display + '\n' + file);
  switch (m_instance->role()) {
    case SingleInstance::Role::First:
      if (!m_instance->why().empty())
        std::fprintf(stderr, "%s: later starts on %s for %s cannot reach this one: %s.\n", name,
                     display.c_str(), file.c_str(), m_instance->why().c_str());
      return true;
    case SingleInstance::Role::Unguarded:
      std::fprintf(stderr, "%s: cannot tell whether it already runs on %s for %s: %s.\n", name,
                   display.c_str(), file.c_str(), m_instance->why().c_str());
      m_instance.reset();
      return true;
    case SingleInstance::Role::Raised:
      std::printf("%s is already running on %s for %s: raised it.\n", name, display.c_str(),
                  file.c_str());
      m_earlyExit = 0;
      return false;
    case SingleInstance::Role::NoAnswer: {
      const long pid = m_instance->holderPid();
      const std::string process = pid > 0 ? " (process " + std::to_string(pid) + ")" : "";
      std::fprintf(stderr,
                   "%s is already running on %s for %s%s but did not answer within %lld s.\n", name,
                   display.c_str(), file.c_str(), process.c_str(),
                   static_cast<long long>(SingleInstance::kAnswerWait.count() / 1000));
      m_earlyExit = 1;
      return false;
    }
  }
  return true;
}

int WindowProgram::exec(QWidget& window, std::function<void()> raise) {
  m_signals->onSignal(m_app.get(), [&window] {
    window.close();  // the orderly stop
    QApplication::quit();
  });
  if (m_instance) {
    if (!raise)
      raise = [&window] {
        window.show();
        window.raise();
        window.activateWindow();
      };
    m_instance->serve(std::move(raise));
  }
  return QApplication::exec();
}
