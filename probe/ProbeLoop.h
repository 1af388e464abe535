// One event loop for one thread: descriptors watched for reading or writing,
// one-shot timers, and a wake-up from other threads. Every probe in flight on
// a thread waits here, so that nothing but epoll_wait ever blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <stop_token>
#include <unordered_map>
#include <vector>

class ProbeLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  // What a watched descriptor waits for, and what a handler is told.
  static constexpr unsigned kRead = 1;
  static constexpr unsigned kWrite = 2;
  static constexpr unsigned kError = 4;  // an error or hang-up (told only)
  using FdHandler = std::function<void(unsigned events)>;

  // Raises std::system_error when the epoll or event descriptor cannot be made.
  ProbeLoop();
  ~ProbeLoop();
  ProbeLoop(const ProbeLoop&) = delete;
  ProbeLoop& operator=(const ProbeLoop&) = delete;

  // Watches fd for `interest` (kRead, kWrite or both; 0 keeps it quiet),
  // replacing an earlier watch of it. The handler runs on the loop's thread.
  // False with errno when the kernel refuses.
  bool watch(int fd, unsigned interest, FdHandler handler);
  // Forgets fd; call it before closing fd. Safe from within any handler: an
  // event of fd already received is then dropped.
  void unwatch(int fd);
  // Gives fd's watch another handler, without asking the kernel; nothing
  // when fd is not watched.
  void rehandle(int fd, FdHandler handler);
  // Forgets fd that the caller closes right after: closing it takes it out
  // of the kernel's set, which saves a system call.
  void forgetBeforeClose(int fd);
  bool watching(int fd) const { return m_fds.count(fd) != 0; }

  // Runs fn once at `when` (or on the next turn, if that has passed).
  TimerId addTimer(Clock::time_point when, std::function<void()> fn);
  TimerId addTimer(std::chrono::milliseconds after, std::function<void()> fn) {
    return addTimer(Clock::now() + after, std::move(fn));
  }
  // Runs fn on the next turn (or, from a handler, later in this one),
  // without waiting. Cancelled as a timer is.
  TimerId defer(std::function<void()> fn);
  // Forgets a timer that has not run; nothing when it has (or for 0).
  void cancelTimer(TimerId id);

  // Ends the current or next wait at once. The only member that may be
  // called from another thread.
  void wake();

  // Waits up to maxWait, or until the next timer is due, for events, then
  // runs the handlers of the descriptors that are ready and of the timers
  // that are due (and of those that these make due at once, for a few
  // rounds). Returns how many handlers ran.
  int runOnce(std::chrono::milliseconds maxWait);
  // Turns until a stop is requested (which wakes the wait).
  void run(std::stop_token stop);

 private:
  struct Watch {
    int fd;
    FdHandler handler;
  };
  struct Due {
    Clock::time_point when;
    TimerId id;
    bool operator>(const Due& o) const { return when != o.when ? when > o.when : id > o.id; }
  };

  int m_epoll = -1;
  int m_wakeFd = -1;
  std::uint64_t m_nextWatch = 1;  // 0 is the wake-up descriptor
  // Watches by their own number (the epoll data), so that an event of a
  // descriptor closed and reused within one turn never reaches the new owner.
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> m_watches;
  std::unordered_map<int, std::uint64_t> m_fds;
  TimerId m_nextTimer = 1;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_due;
  std::unordered_map<TimerId, std::function<void()>> m_timers;
  // Deferred calls: a plain list, since most probes on a near network tell
  // their outcome through one (a timer costs a map entry and a heap push).
  struct Deferred {
    TimerId id;
    std::function<void()> fn;  // empty once cancelled
  };
  std::vector<Deferred> m_deferred;
  std::vector<Deferred> m_running;  // the deferred calls of the current round
  std::vector<TimerId> m_dueIds;    // kept between turns: no allocation per turn
};
