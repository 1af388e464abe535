#include "tests/support/NotificationBus.h"

namespace vxtest {

uint NotificationService::Notify(const QString& app, uint replaces, const QString& icon,
                                 const QString& summary, const QString&, const QStringList&,
                                 const QVariantMap& hints, int) {
  calls.push_back(NotifyCall{app, icon, summary, replaces, hints});
  return static_cast<uint>(calls.size());
}

SessionBus::SessionBus() {
  m_daemon.start(
      QStringLiteral("dbus-daemon"),
      {QStringLiteral("--session"), QStringLiteral("--print-address"), QStringLiteral("--nofork")});
  if (!m_daemon.waitForStarted(5000)) return;
  while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
  }
  address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

SessionBus::~SessionBus() {
  m_daemon.terminate();
  m_daemon.waitForFinished(5000);
}

namespace {
const QString kConnectionName = QStringLiteral("vxtest-notification-service");
}

NotificationBus::NotificationBus() {
  if (bus.address.isEmpty()) {
    m_error = QStringLiteral("dbus-daemon did not start (package dbus)");
    return;
  }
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
