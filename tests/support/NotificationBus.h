// A private session bus (dbus-daemon started for the test, ended with it) and
// a notification service of the test's own on it that records the calls.
#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <string>
#include <vector>

namespace vxtest {

struct NotifyCall {
  QString app, icon, summary;
  uint replaces = 0;
  QVariantMap hints;
};

// Stands in for the desktop's notification service.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  std::vector<NotifyCall> calls;

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout);
};

// Started with posix_spawn rather than QProcess, whose way of starting a
// child leaves ThreadSanitizer's bookkeeping of this process wrong.
class SessionBus {
 public:
  // address stays empty when dbus-daemon did not start. listen: the
  // address it listens on (e.g. "unix:abstract=..."); empty: its session
  // default, a socket file in /tmp.
  explicit SessionBus(const std::string& listen = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  QString address;
  // Stops the daemon (SIGSTOP), as a hung bus: connections still complete
  // in the kernel, and nothing answers. resume() lets it go on (SIGCONT).
  void pause();
  void resume();

 private:
  pid_t m_pid = -1;
};

// The bus with the recording service registered on it.
class NotificationBus {
 public:
  NotificationBus();
  ~NotificationBus();
  // Empty when all is well, else what went wrong.
  QString error() const { return m_error; }
  SessionBus bus;
  NotificationService service;

 private:
  QString m_error;
  QDBusConnection m_connection{QString()};
};

}  // namespace vxtest
