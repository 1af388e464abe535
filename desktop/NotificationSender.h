// Sends freedesktop notifications over the session bus (sd-bus, through
// SessionBusClient) from a worker thread of its own: the GUI thread only
// queues them and never waits on the bus. Each notification has a deadline,
// counted from when it was queued, for connecting, authenticating, Hello and
// the answer together; one that misses it is dropped with a line on stderr.
// A stop ends every wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

class SessionBusClient;

class NotificationSender {
 public:
  // Notifications waiting beyond this many drop the oldest.
  static constexpr std::size_t kQueueLimit = 8;

  // timeout: how long a notification may take, from send() to the answer.
  explicit NotificationSender(std::chrono::milliseconds timeout);
  // Ends the worker's wait, whatever it waits for, and joins it.
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  // Queues a notification for the bus at `address` (a D-Bus address list,
  // see sessionBusAddress()). down: urgency critical, else normal.
  void send(std::string summary, bool down, std::string address);

  // Notifications the notification service took, and those given up (no bus,
  // an error answer, the deadline passed, or pushed out of a full queue).
  int delivered() const { return m_delivered.load(); }
  int dropped() const { return m_dropped.load(); }

 private:
  struct Job {
    std::string summary;
    bool down = false;
    std::string address;
    std::chrono::steady_clock::time_point deadline;
  };
  void run(std::stop_token stop);
  // Sends one; false when a stop ended it.
  bool deliver(const Job& job, SessionBusClient& client);
  void drop(const std::string& line);
  // One line on stderr, unless it is the line written last and nothing was
  // delivered since: a bus that stays away is said once, not per notification.
  void report(const std::string& line);

  const std::chrono::milliseconds m_timeout;
  const int m_stopFd;  // an eventfd: written once, when the worker must end
  std::mutex m_lock;
  std::condition_variable_any m_queued;
  std::deque<Job> m_queue;  // under m_lock
  std::string m_lastLine;   // under m_lock
  std::atomic<int> m_delivered{0};
  std::atomic<int> m_dropped{0};
  std::jthread m_thread;  // last: started when everything else exists
};
