#include "desktop/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <set>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

std::string keyOf(const WatchItem& item) {
  return item.group + '\x1f' + item.title + '\x1f' + item.target;
}

std::string titleOf(const WatchItem& item) {
  return item.kind == ItemKind::SensorSource ? item.target : item.title;
}
}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent, std::chrono::milliseconds interval)
    : QObject(parent), m_interval(interval) {
  m_later.setSingleShot(true);
  connect(&m_later, &QTimer::timeout, this, &DesktopNotifier::flush);
  m_connectionName = QStringLiteral("vexilor-notifier-%1").arg(reinterpret_cast<quintptr>(this));
}

DesktopNotifier::~DesktopNotifier() {
  if (m_triedBus) QDBusConnection::disconnectFromBus(m_connectionName);
}

void DesktopNotifier::setEnabled(bool on) {
  if (on == m_enabled) return;
  m_enabled = on;
  // What happened while off is no news: the announced states start over.
  m_announced.clear();
  for (const auto& [key, entry] : m_current) m_announced[key] = entry.down;
  m_later.stop();
}

void DesktopNotifier::resetBaseline() {
  m_haveBaseline = false;
  m_later.stop();
}

QString DesktopNotifier::summaryText(const std::vector<QString>& names, bool down) {
  return QStringList(names.begin(), names.end()).join(QStringLiteral(", ")) +
         (down ? QStringLiteral(" down") : QStringLiteral(" up again"));
}

void DesktopNotifier::update(const std::vector<WatchItem>& items) {
  std::map<std::string, int> titles;
  for (const auto& item : items) ++titles[titleOf(item)];
  m_current.clear();
  m_order.clear();
  for (const auto& item : items) {
    if (!isItemShown(item)) continue;
    const ItemState state = itemState(item);
    if (state == ItemState::Unknown) continue;  // not checked yet: no change either way
    const std::string title = titleOf(item);
    const std::string name = titles[title] > 1 ? item.group + "/" + title : title;
    const std::string key = keyOf(item);
    if (m_current.count(key)) continue;
    m_current[key] = Entry{QString::fromStdString(name), state == ItemState::Down};
    m_order.push_back(key);
  }
  if (!m_haveBaseline) {
    // Nothing already down at start (or after a reload) is news.
    m_haveBaseline = true;
    m_announced.clear();
    for (const auto& [key, entry] : m_current) m_announced[key] = entry.down;
    return;
  }
  // Items seen for the first time (new rows, first results after a reload)
  // begin at their state; items gone are forgotten.
  for (const auto& [key, entry] : m_current) m_announced.try_emplace(key, entry.down);
  for (auto it = m_announced.begin(); it != m_announced.end();)
    it = m_current.count(it->first) ? std::next(it) : m_announced.erase(it);
  if (!m_enabled) {
    for (const auto& [key, entry] : m_current) m_announced[key] = entry.down;
    return;
  }
  flush();
}

void DesktopNotifier::flush() {
  if (!m_enabled || !m_haveBaseline) return;
  std::vector<QString> wentDown, cameUp;
  for (const auto& key : m_order) {
    const Entry& entry = m_current[key];
    const auto announced = m_announced.find(key);
    if (announced == m_announced.end() || announced->second == entry.down) continue;
    (entry.down ? wentDown : cameUp).push_back(entry.name);
  }
  if (wentDown.empty() && cameUp.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (m_sentOnce && now - m_lastSent < m_interval) {
    // Gathered until the interval has passed; a flap back meanwhile is no news.
    if (!m_later.isActive())
      m_later.start(
          std::chrono::duration_cast<std::chrono::milliseconds>(m_lastSent + m_interval - now));
    return;
  }
  m_sentOnce = true;
  m_lastSent = now;
  for (const auto& key : m_order) m_announced[key] = m_current[key].down;
  if (!wentDown.empty()) send(summaryText(wentDown, true), true);
  if (!cameUp.empty()) send(summaryText(cameUp, false), false);
}

bool DesktopNotifier::connectBus() {
  if (m_triedBus) return m_busUp;
  m_triedBus = true;
  // The address is read now, not once per process, so a changed session is followed.
  const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  const QDBusConnection bus =
      address.isEmpty()
          ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName)
          : QDBusConnection::connectToBus(address, m_connectionName);
  m_busUp = bus.isConnected();
  if (!m_busUp)
    std::fprintf(stderr, "vexilor: no session bus, desktop notifications are off: %s\n",
                 qPrintable(bus.lastError().message()));
  return m_busUp;
}

void DesktopNotifier::send(const QString& summary, bool down) {
  if (!connectBus()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(down ? 2 : 1)));
  call << QStringLiteral("Vexilor") << 0u << QStringLiteral("vexilor") << summary << QString()
       << QStringList() << hints << -1;
  ++m_sent;
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection(m_connectionName).asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError() && !m_serviceErrorShown) {
      m_serviceErrorShown = true;
      std::fprintf(stderr, "vexilor: desktop notification not shown: %s\n",
                   qPrintable(w->error().message()));
    }
  });
}
