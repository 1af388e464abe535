#include "engine/ProbeErrorReport.h"

void ProbeErrorReport::acknowledge() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_acknowledged = true;
  }
  m_cond.notify_all();
}

bool ProbeErrorReport::acknowledged() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_acknowledged;
}

bool ProbeErrorReport::abandoned() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_abandoned;
}

bool ProbeErrorReport::wait(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_cond.wait(lock, stop, [this] { return m_acknowledged; });
  if (!m_acknowledged) m_abandoned = true;
  return m_acknowledged;
}
