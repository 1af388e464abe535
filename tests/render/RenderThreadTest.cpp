// Drawing while the check thread rebuilds the list and rewrites statuses: every
// drawing sees one whole list, never a mix or a half-built one.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "render/UnitRender.h"
#include "tests/render/BoardTestItems.h"
#include "tests/render/RecordingCanvas.h"

using namespace vxtest;

namespace {

std::vector<TServiceData> Generation(const std::string& tag, int n) {
  std::vector<TServiceData> items;
  for (int i = 0; i < n; ++i)
    items.push_back(PortItem("G" + tag, tag + std::to_string(i), "80,443", "TT"));
  return items;
}

TEST(RenderThreadTest, DrawingSeesWholeListsWhileTheyChange) {
  ServiceList = std::make_unique<TServiceList>();
  BoardTop = 0;
  SetItems(Generation("a", 3));
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    for (int round = 0; !stop; ++round) {
      SetItems(round % 2 ? Generation("a", 3) : Generation("b", 7));
      for (std::size_t i = 0; i < ServiceList->Count(); ++i)
        if (TService* s = ServiceList->Item(i))
          ServiceList->SetStatusChar(*s, 1, round % 3 ? 'T' : 'F');
    }
  });

  std::set<std::size_t> sizes;
  for (int i = 0; i < 300; ++i) {
    TRecordingCanvas canvas;
    RenderBoard(blDashboard, {0, 1000, 100000}, canvas);
    // One header, then a title and two ports per item, all of one generation.
    const auto texts = canvas.OfKind(TDrawOp::Text);
    ASSERT_FALSE(texts.empty());
    const char tag = texts[0].Str[1];
    std::size_t titles = 0;
    for (const auto& t : texts)
      if (t.FontSize == 14 && t.Str.size() > 1 && t.Str[0] != 'G') {
        EXPECT_EQ(t.Str[0], tag);
        ++titles;
      }
    EXPECT_EQ(texts.size(), 1 + 3 * titles);
    sizes.insert(titles);
  }
  stop = true;
  checker.join();
  ServiceList.reset();
  for (std::size_t n : sizes) EXPECT_TRUE(n == 3 || n == 7) << n;
}

}  // namespace
