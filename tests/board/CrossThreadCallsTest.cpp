#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <memory>
#include <thread>
#include <vector>

#include "board/CrossThreadCalls.h"
#include "tests/support/QtTestSupport.h"

// Workers post plain (unsynchronised) data; the calls read it on the main
// thread. Under ThreadSanitizer this also shows that the hand-over orders
// the two.
TEST(CrossThreadCalls, EveryCallRunsOnceOnTheMainThreadInTheOrderOfItsWorker) {
  CrossThreadCalls calls;
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 500;
  std::vector<std::vector<int>> seen(kWorkers);
  int offMainThread = 0;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&, w] {
        for (int i = 0; i < kPerWorker; ++i) {
          auto payload = std::make_unique<int>(i);  // written here, read there
          calls.post([&, w, p = std::shared_ptr<int>(std::move(payload))] {
            if (QThread::currentThread() != qApp->thread()) ++offMainThread;
            seen[w].push_back(*p);
          });
        }
      });
  }
  ASSERT_TRUE(vxtest::processEventsUntil([&] {
    for (const auto& s : seen)
      if (s.size() < kPerWorker) return false;
    return true;
  }));
  vxtest::processEventsFor(50);  // nothing runs twice
  EXPECT_EQ(offMainThread, 0);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerWorker));
    for (int i = 0; i < kPerWorker; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(CrossThreadCalls, CallsStillQueuedWhenTheReceiverGoesAreDropped) {
  bool ran = false;
  {
    CrossThreadCalls calls;
    std::jthread([&] { calls.post([&] { ran = true; }); }).join();
  }
  vxtest::processEventsFor(50);
  EXPECT_FALSE(ran);
}
