#include "desktop/NotificationSender.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/SessionBusClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// org.freedesktop.Notifications.Notify (susssasa{sv}i): our application
// name and icon, no notification to replace, the summary and no body, no
// actions, the urgency as a byte hint, and the server's own expiry.
BusCall notifyCall(const std::string& summary, bool down) {
  return BusCall{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "org.freedesktop.Notifications", "Notify", [summary, down](sd_bus_message* m) {
                   return sd_bus_message_append(m, "susssasa{sv}i", "Vexilor", 0u, "vexilor",
                                                summary.c_str(), "", 0u, 1u, "urgency", "y",
                                                down ? 2 : 1,  // critical, normal
                                                -1);
                 }};
}

std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

}  // namespace

NotificationSender::NotificationSender(std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_stopFd < 0)
    std::fprintf(stderr, "vexilor: desktop notifications are off: no eventfd: %s\n",
                 std::strerror(errno));
  m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

NotificationSender::~NotificationSender() {
  // Every wait of the worker includes the eventfd, and its idle wait the
  // stop token: the join below returns as soon as the worker sees either.
  m_thread.request_stop();
  if (m_stopFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_stopFd, &one, sizeof one);
  }
  m_thread.join();
  if (m_stopFd >= 0) ::close(m_stopFd);
}

void NotificationSender::send(std::string summary, bool down, std::string address) {
  // A D-Bus string holds no nul; the bus would drop the connection over one.
  std::erase(summary, '\0');
  bool full = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.size() >= kQueueLimit) {
      m_queue.pop_front();
      full = true;
    }
    m_queue.push_back(Job{std::move(summary), down, std::move(address), Clock::now() + m_timeout});
  }
  m_queued.notify_one();
  if (full)
    drop("vexilor: desktop notification dropped: more than " + std::to_string(kQueueLimit) +
         " were waiting for the session bus\n");
}

void NotificationSender::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "vexilor-notify");
  if (m_stopFd < 0) return;  // no way to end a wait: nothing is sent
  SessionBusClient client(m_stopFd);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      if (!m_queued.wait(lock, stop, [this] { return !m_queue.empty(); })) return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (!deliver(job, client)) return;
  }
}

bool NotificationSender::deliver(const Job& job, SessionBusClient& client) {
  using Kind = SessionBusClient::Result::Kind;
  const std::string timedOut =
      "vexilor: desktop notification dropped: the session bus did not "
      "answer within " +
      durationText(m_timeout) + "\n";
  if (Clock::now() >= job.deadline) {
    drop(timedOut);
    return true;
  }
  const SessionBusClient::Result r =
      client.call(job.address, notifyCall(job.summary, job.down), job.deadline);
  switch (r.kind) {
    case Kind::Reply: {
      ++m_delivered;
      std::lock_guard<std::mutex> guard(m_lock);
      m_lastLine.clear();
      return true;
    }
    case Kind::Stopped:
      return false;
    case Kind::TimedOut:
      drop(timedOut);
      return true;
    case Kind::NoBus:
      drop("vexilor: no session bus, desktop notification not shown: " + r.text + "\n");
      return true;
    case Kind::Error:
    case Kind::Broken:
      drop("vexilor: desktop notification not shown: " + r.text + "\n");
      return true;
  }
  return true;
}

void NotificationSender::drop(const std::string& line) {
  ++m_dropped;
  report(line);
}

void NotificationSender::report(const std::string& line) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (line == m_lastLine) return;
    m_lastLine = line;
  }
  // Written outside the lock: stderr may be a slow pipe.
  std::fputs(line.c_str(), stderr);
}
