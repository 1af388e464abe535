#include "desktop/DesktopNotifier.h"

#include <QStringList>

#include "model/TextFields.h"
#include "desktop/NotificationSender.h"
#include "desktop/SessionBusClient.h"

namespace {

std::string titleOf(const WatchItem& item) {
  return item.kind == ItemKind::SensorSource ? item.target : item.title;
}

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds sendTimeout)
    : QObject(parent), m_interval(interval), m_sendTimeout(sendTimeout) {
  m_later.setSingleShot(true);
  connect(&m_later, &QTimer::timeout, this, &DesktopNotifier::flush);
}

DesktopNotifier::~DesktopNotifier() = default;

int DesktopNotifier::delivered() const { return m_sender ? m_sender->delivered() : 0; }
int DesktopNotifier::dropped() const { return m_sender ? m_sender->dropped() : 0; }

void DesktopNotifier::setEnabled(bool on) {
  if (on == m_enabled) return;
  m_enabled = on;
  // What happened while off is no news: the announced states start over.
  for (const auto& [key, entry] : m_current)
    if (entry.state != Seen::Unknown) m_announced[key] = entry.state;
  m_later.stop();
}

QString DesktopNotifier::summaryText(const std::vector<Change>& changes, bool down) {
  QStringList parts;
  for (std::size_t i = 0; i < changes.size() && i < kMostNamed; ++i) {
    const Change& c = changes[i];
    parts << (down ? c.name + QStringLiteral(" down") +
                         (c.reason.isEmpty() ? QString() : QStringLiteral(": ") + c.reason)
                   : c.name + QStringLiteral(" up again"));
  }
  QString text = parts.join(QStringLiteral("; "));
  if (changes.size() > kMostNamed)
    text += QStringLiteral(" and %1 more").arg(changes.size() - kMostNamed);
  return text;
}

void DesktopNotifier::update(const std::vector<WatchItem>& items) {
  m_current.clear();
  m_order.clear();
  for (const auto& item : items) {
    if (!isItemShown(item)) continue;
    const std::string key = itemIdentity(item);
    if (m_current.count(key)) continue;
    // A source is titled with its URL: its password is not for the screen.
    const std::string name = redactUrl(item.group + "/" + titleOf(item));
    const ItemState state = itemState(item);
    const Seen seen = isItemAcknowledged(item)    ? Seen::Acknowledged
                      : state == ItemState::Up   ? Seen::Up
                      : state == ItemState::Down ? Seen::Down
                                                 : Seen::Unknown;
    m_current[key] = Entry{{QString::fromStdString(name), QString::fromStdString(item.message)},
                           seen};
    m_order.push_back(key);
  }
  // Items gone from the list are forgotten. Items still unknown (a reload's
  // rows before their first check) keep what was announced for them.
  for (auto it = m_announced.begin(); it != m_announced.end();)
    it = m_current.count(it->first) ? std::next(it) : m_announced.erase(it);
  // Items seen for the first time begin at their first known state.
  for (const auto& [key, entry] : m_current)
    if (entry.state != Seen::Unknown) m_announced.try_emplace(key, entry.state);
  if (!m_enabled) {
    for (const auto& [key, entry] : m_current)
      if (entry.state != Seen::Unknown) m_announced[key] = entry.state;
    return;
  }
  flush();
}

void DesktopNotifier::flush() {
  if (!m_enabled) return;
  std::vector<Change> wentDown, cameUp;
  for (const auto& key : m_order) {
    const Entry& entry = m_current[key];
    const auto announced = m_announced.find(key);
    if (announced == m_announced.end() || entry.state == Seen::Unknown) continue;
    Seen& was = announced->second;
    // Acknowledged, or up again after an acknowledgement: no word, but known
    // from now on, so that going down after it is news.
    if (entry.state == Seen::Acknowledged || (entry.state == Seen::Up && was == Seen::Acknowledged)) {
      was = entry.state;
      continue;
    }
    if (was == entry.state) continue;
    if (entry.state == Seen::Down) wentDown.push_back(entry.change);
    else cameUp.push_back(entry.change);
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
  for (const auto& key : m_order)
    if (const Entry& entry = m_current[key]; entry.state != Seen::Unknown)
      m_announced[key] = entry.state;
  if (!wentDown.empty()) send(summaryText(wentDown, true), true);
  if (!cameUp.empty()) send(summaryText(cameUp, false), false);
}

void DesktopNotifier::send(const QString& summary, bool down) {
  if (!m_sender) m_sender = std::make_unique<NotificationSender>(m_sendTimeout);
  // The address is read for each notification, so a changed session is followed.
  m_sender->send(summary.toStdString(), down, sessionBusAddress());
  ++m_sent;
}
