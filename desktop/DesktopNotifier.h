// Desktop notifications when items go down or come back: fed the list after
// each pass, it gathers the changes and sends at most one freedesktop
// notification per interval. The session bus is spoken to on a worker
// thread (NotificationSender): nothing here waits on it.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/WatchItem.h"

class NotificationSender;

class DesktopNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{10000};
  // How long a notification may take to reach the bus's notification
  // service, from when it is handed over; then it is dropped.
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};

  explicit DesktopNotifier(QObject* parent = nullptr,
                           std::chrono::milliseconds interval = kDefaultInterval,
                           std::chrono::milliseconds sendTimeout = kDefaultSendTimeout);
  // Returns at once, also while a notification waits on the bus.
  ~DesktopNotifier() override;

  // Off: nothing is sent, and changes seen meanwhile are never news.
  void setEnabled(bool on);
  bool enabled() const { return m_enabled; }
  // The list after a pass (or after a reload). An item is known by its
  // group, kind, title, target and ports: one seen before keeps what was
  // announced for it, also across a reload, so its changes are news; one
  // seen for the first time (a new or edited row) begins at its first known
  // state without a word; one no longer in the list is forgotten.
  // An acknowledged or silenced item is neither up nor down here: going
  // down while acknowledged, and coming up from acknowledged, is no news;
  // when an acknowledgement ends and the item is down, that is news again.
  void update(const std::vector<WatchItem>& items);
  // Notifications handed over to be sent so far, and of those, the ones the
  // notification service took and the ones given up.
  int sent() const { return m_sent; }
  int delivered() const;
  int dropped() const;

  // One item that went down or came back: "Group/Title" and, when down, why.
  struct Change {
    QString name;
    QString reason;
  };
  // Items named in one notification; more are counted.
  static constexpr std::size_t kMostNamed = 3;
  // "Shop/Payments API down: HTTP 500; Mail/IMAP down: 143 refused and 2
  // more", or "Shop/Payments API up again".
  static QString summaryText(const std::vector<Change>& changes, bool down);

 private:
  // What an item is for the notifications.
  enum class Seen : std::uint8_t { Unknown, Up, Down, Acknowledged };
  struct Entry {
    Change change;
    Seen state = Seen::Unknown;
  };
  // Sends what differs between the items as last seen and as last announced,
  // now or, within the interval after the last send, when it has passed.
  void flush();
  void send(const QString& summary, bool down);

  std::chrono::milliseconds m_interval;
  std::chrono::milliseconds m_sendTimeout;
  bool m_enabled = false;
  std::map<std::string, Entry> m_current;   // the items shown as last seen, by key
  std::map<std::string, Seen> m_announced;  // as last announced (or as first known)
  std::vector<std::string> m_order;         // keys in list order
  std::chrono::steady_clock::time_point m_lastSent{};
  bool m_sentOnce = false;
  QTimer m_later;
  int m_sent = 0;
  std::unique_ptr<NotificationSender> m_sender;  // made with the first notification
};
