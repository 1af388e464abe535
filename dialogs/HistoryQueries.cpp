#include "dialogs/HistoryQueries.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "board/CrossThreadCalls.h"
#include "store/HistoryReader.h"

HistoryFigures readHistoryFigures(const std::string& path, const HistoryKey& key, HistoryTime now) {
  HistoryFigures f;
  f.chartFrom = now - kChartSpan;
  f.chartTo = now;
  std::string error;
  const auto reader = HistoryReader::open(path, error);
  if (!reader) {
    f.error = error;
    return f;
  }
  const auto keys = reader->keys();
  if (!keys) {
    f.error = reader->error();
    return f;
  }
  const auto found = std::find_if(keys->begin(), keys->end(),
                                  [&](const HistoryKeyInfo& k) { return k.key == key; });
  if (found == keys->end()) return f;
  f.known = true;
  const std::int64_t id = found->id;
  for (std::size_t i = 0; i < kUptimeSpans.size(); ++i) {
    const auto uptime = reader->uptime(id, now - kUptimeSpans[i], now);
    if (!uptime) {
      f.error = reader->error();
      return f;
    }
    f.uptime[i] = *uptime;
  }
  auto changes = reader->lastChanges(id, kListedChanges, now);
  auto samples = reader->samples(id, f.chartFrom, f.chartTo, kChartPoints);
  if (!changes || !samples) {
    f.error = reader->error();
    return f;
  }
  f.changes = std::move(*changes);
  f.samples = std::move(*samples);
  return f;
}

struct HistoryQueries::Shared {
  struct Request {
    std::string path;
    HistoryKey key;
    std::function<void(HistoryFigures)> done;
    std::uint64_t generation = 0;
  };

  std::mutex lock;  // guards everything below
  std::condition_variable wake;
  std::optional<Request> pending;
  // Counts the requests and drops; a result arrives only while its request
  // is still the last word.
  std::uint64_t generation = 0;
  bool ended = false;                 // the owner is gone
  CrossThreadCalls* toGui = nullptr;  // valid while !ended
};

namespace {

// The worker's loop. It holds the shared part by itself, so that it may
// outlive the owner; it touches the hand-over queue only under the lock and
// while the owner still exists.
void runQueries(std::shared_ptr<HistoryQueries::Shared> sh) {
  for (;;) {
    HistoryQueries::Shared::Request request;
    {
      std::unique_lock<std::mutex> l(sh->lock);
      sh->wake.wait(l, [&] { return sh->ended || sh->pending; });
      if (sh->ended) return;
      request = std::move(*sh->pending);
      sh->pending.reset();
    }
    HistoryFigures figures = readHistoryFigures(request.path, request.key,
                                                toHistoryTime(std::chrono::system_clock::now()));
    std::lock_guard<std::mutex> g(sh->lock);
    if (sh->ended) return;
    if (request.generation != sh->generation) continue;  // replaced or dropped meanwhile
    sh->toGui->post([sh, generation = request.generation, done = std::move(request.done),
                     figures = std::move(figures)]() mutable {
      // Still wanted: nothing was asked or dropped since it was posted.
      {
        std::lock_guard<std::mutex> current(sh->lock);
        if (sh->ended || generation != sh->generation) return;
      }
      done(std::move(figures));
    });
  }
}

}  // namespace

HistoryQueries::HistoryQueries(CrossThreadCalls& toGui) : m_shared(std::make_shared<Shared>()) {
  m_shared->toGui = &toGui;
}

HistoryQueries::~HistoryQueries() {
  {
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->ended = true;
    m_shared->toGui = nullptr;
    m_shared->pending.reset();
  }
  m_shared->wake.notify_all();
}

void HistoryQueries::ask(std::string path, HistoryKey key,
                         std::function<void(HistoryFigures)> done) {
  {
    std::lock_guard<std::mutex> g(m_shared->lock);
    const std::uint64_t generation = ++m_shared->generation;
    m_shared->pending =
        Shared::Request{std::move(path), std::move(key), std::move(done), generation};
  }
  m_shared->wake.notify_all();
  if (!m_started) {
    // Detached: an idle worker ends as soon as the owner goes, one in a
    // query when the query is over; nobody waits for either.
    std::thread(runQueries, m_shared).detach();
    m_started = true;
  }
}

void HistoryQueries::drop() {
  std::lock_guard<std::mutex> g(m_shared->lock);
  ++m_shared->generation;
  m_shared->pending.reset();
}
