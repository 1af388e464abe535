#include "probe/ProbeLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {
std::uint32_t epollEvents(unsigned interest) {
  std::uint32_t e = 0;
  if (interest & ProbeLoop::kRead) e |= EPOLLIN;
  if (interest & ProbeLoop::kWrite) e |= EPOLLOUT;
  return e;
}
}  // namespace

ProbeLoop::ProbeLoop() {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    const int error = errno;
    ::close(m_epoll);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
}

ProbeLoop::~ProbeLoop() {
  ::close(m_wakeFd);
  ::close(m_epoll);
}

bool ProbeLoop::watch(int fd, unsigned interest, FdHandler handler) {
  epoll_event ev{};
  ev.events = epollEvents(interest);
  const auto known = m_fds.find(fd);
  if (known != m_fds.end()) {
    ev.data.u64 = known->second;
    // A descriptor closed without unwatch leaves the epoll set by itself.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (errno != ENOENT || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0))
      return false;
    m_watches[known->second]->handler = std::move(handler);
    return true;
  }
  const std::uint64_t id = m_nextWatch++;
  ev.data.u64 = id;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  m_watches[id] = std::make_shared<Watch>(Watch{fd, std::move(handler)});
  m_fds[fd] = id;
  return true;
}

void ProbeLoop::unwatch(int fd) {
  const auto known = m_fds.find(fd);
  if (known == m_fds.end()) return;
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly when fd is closed
  m_watches.erase(known->second);
  m_fds.erase(known);
}

void ProbeLoop::rehandle(int fd, FdHandler handler) {
  const auto known = m_fds.find(fd);
  if (known != m_fds.end()) m_watches[known->second]->handler = std::move(handler);
}

void ProbeLoop::forgetBeforeClose(int fd) {
  const auto known = m_fds.find(fd);
  if (known == m_fds.end()) return;
  m_watches.erase(known->second);
  m_fds.erase(known);
}

ProbeLoop::TimerId ProbeLoop::addTimer(Clock::time_point when, std::function<void()> fn) {
  const TimerId id = m_nextTimer++;
  m_timers.emplace(id, std::move(fn));
  m_due.push({when, id});
  return id;
}

ProbeLoop::TimerId ProbeLoop::defer(std::function<void()> fn) {
  const TimerId id = m_nextTimer++;
  m_deferred.push_back({id, std::move(fn)});
  return id;
}

void ProbeLoop::cancelTimer(TimerId id) {
  if (id == 0 || m_timers.erase(id) != 0) return;
  for (auto* list : {&m_deferred, &m_running})
    for (Deferred& d : *list)
      if (d.id == id) {
        d.fn = nullptr;
        return;
      }
}

void ProbeLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter (never reached) still wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

int ProbeLoop::runOnce(std::chrono::milliseconds maxWait) {
  while (!m_due.empty() && !m_timers.count(m_due.top().id)) m_due.pop();
  auto wait = std::max(maxWait, std::chrono::milliseconds(0));
  if (!m_deferred.empty()) wait = std::chrono::milliseconds(0);
  if (!m_due.empty()) {
    // Rounded up: a timer never runs before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_due.top().when - Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  const int waitMs =
      static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 24L * 3600 * 1000));

  epoll_event events[64];
  int n = ::epoll_wait(m_epoll, events, 64, waitMs);
  if (n < 0) n = 0;  // EINTR: the timers below still get their turn
  int ran = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t id = events[i].data.u64;
    if (id == 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(m_wakeFd, &count, sizeof count);
      continue;
    }
    const auto it = m_watches.find(id);
    if (it == m_watches.end()) continue;          // unwatched by an earlier handler of this turn
    const std::shared_ptr<Watch> w = it->second;  // lives on if its handler unwatches it
    unsigned told = 0;
    if (events[i].events & EPOLLIN) told |= kRead;
    if (events[i].events & EPOLLOUT) told |= kWrite;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) told |= kError;
    const FdHandler handler = w->handler;
    handler(told);
    ++ran;
  }

  // The timers due now, then those that they make due at once (an answer
  // told on the next turn), for a few rounds: each round spared is a wait
  // spared. A chain of them longer than that goes on at the next turn.
  constexpr int kTimerRounds = 4;
  for (int round = 0; round < kTimerRounds; ++round) {
    const auto now = Clock::now();
    m_dueIds.clear();
    while (!m_due.empty() && m_due.top().when <= now) {
      m_dueIds.push_back(m_due.top().id);
      m_due.pop();
    }
    if (m_dueIds.empty() && m_deferred.empty()) break;
    for (const TimerId id : m_dueIds) {
      const auto it = m_timers.find(id);
      if (it == m_timers.end()) continue;  // cancelled by an earlier handler
      const std::function<void()> fn = std::move(it->second);
      m_timers.erase(it);
      fn();
      ++ran;
    }
    // The deferred calls made so far; those that they make wait for the
    // next round.
    m_running.swap(m_deferred);
    for (std::size_t k = 0; k < m_running.size(); ++k) {
      if (!m_running[k].fn) continue;  // cancelled
      const std::function<void()> fn = std::move(m_running[k].fn);
      m_running[k].fn = nullptr;
      fn();
      ++ran;
    }
    m_running.clear();
  }
  return ran;
}

void ProbeLoop::run(std::stop_token stop) {
  const std::stop_callback wakeOnStop(stop, [this] { wake(); });
  while (!stop.stop_requested()) runOnce(std::chrono::hours(1));
}
