#include "tests/support/NotificationBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace vxtest {

// Returns the new count of calls as the notification id, so the first call gets 1 and the second
// 2; replaces is recorded but does not change the id.
uint NotificationService::Notify(const QString& app, uint replaces, const QString& icon,
                                 const QString& summary, const QString&, const QStringList&,
                                 const QVariantMap& hints, int) {
  calls.push_back(NotifyCall{app, icon, summary, replaces, hints});
  return static_cast<uint>(calls.size());
}

SessionBus::SessionBus(const std::string& listen) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string listenArg = "--address=" + listen;
  const char* argv[] = {"dbus-daemon", "--session", "--print-address", "--nofork",
                        listen.empty() ? nullptr : listenArg.c_str(), nullptr};
  const int rc = posix_spawnp(&m_pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's copy of the write end lets read() see end of file if the daemon exits.
  close(out[1]);
  if (rc != 0) {
    m_pid = -1;
    close(out[0]);
    return;
  }
  // The address is the first line; the daemon has 5 s to write it.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Stops on timeout, poll failure, end of file or read error; text may then lack a newline, and
    // address stays empty.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (const auto end = text.find('\n'); end != std::string::npos)
    address = QString::fromStdString(text.substr(0, end)).trimmed();
}

SessionBus::~SessionBus() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  kill(m_pid, SIGCONT);  // a paused daemon takes its SIGTERM only once continued
  // Reaps the daemon so it does not linger as a zombie.
  waitpid(m_pid, nullptr, 0);
}

void SessionBus::pause() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGSTOP);
  int status = 0;
  waitpid(m_pid, &status, WUNTRACED);  // returns once it has stopped
}

void SessionBus::resume() {
  if (m_pid > 0) kill(m_pid, SIGCONT);
}

namespace {
const QString kConnectionName = QStringLiteral("vxtest-notification-service");
}

NotificationBus::NotificationBus() {
  if (bus.address.isEmpty()) {
    m_error = QStringLiteral("dbus-daemon did not start (package dbus)");
    return;
  }
  // The fixed connection name lets the destructor disconnect this same connection.
  m_connection = QDBusConnection::connectToBus(bus.address, kConnectionName);
  if (!m_connection.isConnected())
    m_error = QStringLiteral("cannot connect to the test bus");
  else if (!m_connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                        QDBusConnection::ExportAllSlots) ||
           !m_connection.registerService(QStringLiteral("org.freedesktop.Notifications")))
    m_error = QStringLiteral("cannot register the notification service");
}

NotificationBus::~NotificationBus() { QDBusConnection::disconnectFromBus(kConnectionName); }

}  // namespace vxtest
