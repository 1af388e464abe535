/*
 * post queues calls under the mutex; only a post into an empty queue schedules runQueued, which
 * drains the batch on this object's thread.
 */
#include "board/CrossThreadCalls.h"

#include <utility>

CrossThreadCalls::CrossThreadCalls(QObject* parent) : QObject(parent) {}

void CrossThreadCalls::post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    wake = m_calls.empty();  // a non-empty queue has a wake-up on its way
    m_calls.push_back(std::move(call));
  }
  if (wake) QMetaObject::invokeMethod(this, "runQueued", Qt::QueuedConnection);
}

void CrossThreadCalls::runQueued() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> g(m_lock);
    calls.swap(m_calls);
  }
  // The calls run outside the lock, so a call may post again, and the emptied queue makes that
  // post schedule a fresh runQueued.
  for (auto& call : calls) call();
}
