#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

// Hands calls from worker threads to the thread this object lives on (the
// main thread for the windows). The calls wait in a queue behind a standard
// mutex, so the hand-over is ordered in a way that ThreadSanitizer sees too
// (Qt's own event queue is locked inside a library it does not watch), and
// the event that wakes the receiver carries no data of ours.
//
// Calls still queued when the object is destroyed are dropped. Whoever posts
// must be stopped before the object goes away.
class CrossThreadCalls : public QObject {
  Q_OBJECT
 public:
  explicit CrossThreadCalls(QObject* parent = nullptr);

  // Safe from any thread: `call` runs later on this object's thread, in the
  // order posted.
  void post(std::function<void()> call);

 private:
  Q_INVOKABLE void runQueued();

  std::mutex m_lock;
  std::vector<std::function<void()>> m_calls;
};
