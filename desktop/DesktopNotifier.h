// Desktop notifications when items go down or come back: fed the list after
// each pass, it gathers the changes and sends at most one freedesktop
// notification per interval over the session bus.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/WatchItem.h"

class DesktopNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{10000};

  explicit DesktopNotifier(QObject* parent = nullptr,
                           std::chrono::milliseconds interval = kDefaultInterval);
  ~DesktopNotifier() override;

  // Off: nothing is sent, and changes seen meanwhile are never news.
  void setEnabled(bool on);
  bool enabled() const { return m_enabled; }
  // The list after a pass. The first call after start or resetBaseline only
  // records what is up and what is down.
  void update(const std::vector<WatchItem>& items);
  // After a reload: the next update sets the baseline again; changes not yet
  // sent are dropped.
  void resetBaseline();
  // Notifications handed to the bus so far.
  int sent() const { return m_sent; }

  // "Mail, Web down" or "Mail up again"; titles that occur more than once
  // in the list are given as "Group/Title".
  static QString summaryText(const std::vector<QString>& names, bool down);

 private:
  struct Entry {
    QString name;
    bool down = false;
  };
  // Sends what differs between the items as last seen and as last announced,
  // now or, within the interval after the last send, when it has passed.
  void flush();
  void send(const QString& summary, bool down);
  bool connectBus();

  std::chrono::milliseconds m_interval;
  bool m_enabled = false;
  bool m_haveBaseline = false;
  std::map<std::string, Entry> m_current;   // the items as last seen (known states only)
  std::map<std::string, bool> m_announced;  // down as last announced (or at the baseline)
  std::vector<std::string> m_order;         // keys in list order
  std::chrono::steady_clock::time_point m_lastSent{};
  bool m_sentOnce = false;
  QTimer m_later;
  int m_sent = 0;
  QString m_connectionName;
  bool m_triedBus = false;
  bool m_busUp = false;
  bool m_serviceErrorShown = false;
};
