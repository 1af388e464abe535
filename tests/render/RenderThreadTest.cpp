// Drawing snapshots of a watch list while the check thread rebuilds it and
// rewrites statuses: every drawing sees one whole list, never a mix or a
// half-built one, and the list is never locked while the canvas is drawn on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/WatchList.h"
#include "render/BoardRenderer.h"
#include "tests/render/BoardTestItems.h"
#include "tests/render/RecordingCanvas.h"
#include "tests/support/TestSupport.h"

using namespace vxtest;

namespace {

std::vector<WatchItem> generation(const std::string& tag, int n) {
  std::vector<WatchItem> items;
  for (int i = 0; i < n; ++i)
    items.push_back(portItem("G" + tag, tag + std::to_string(i), "80,443", "TT"));
  return items;
}

BoardOptions dashboard(int height) {
  BoardOptions o;
  o.layout = BoardLayout::Dashboard;
  o.width = 1000;
  o.height = height;
  return o;
}

TEST(RenderThreadTest, DrawingSeesWholeListsWhileTheyChange) {
  WatchList list;
  list.replace(generation("a", 3));
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    for (int round = 0; !stop; ++round) {
      list.replace(round % 2 ? generation("a", 3) : generation("b", 7));
      for (std::size_t i = 0; i < list.size(); ++i) list.setStatusChar(i, 1, round % 3 ? 'T' : 'F');
    }
  });

  std::set<std::size_t> sizes;
  for (int i = 0; i < 300; ++i) {
    RecordingCanvas canvas;
    renderBoard(list.snapshot(), dashboard(100000), canvas);
    // One header, then a title and two ports per item, all of one generation.
    const auto texts = canvas.ofKind(DrawOp::Kind::Text);
    ASSERT_FALSE(texts.empty());
    const char tag = texts[0].text[1];
    std::size_t titles = 0;
    for (const auto& t : texts)
      if (t.fontSize == 14 && t.text.size() > 1 && t.text[0] != 'G') {
        EXPECT_EQ(t.text[0], tag);
        ++titles;
      }
    EXPECT_EQ(texts.size(), 1 + 3 * titles);
    sizes.insert(titles);
  }
  stop = true;
  checker.join();
  for (std::size_t n : sizes) EXPECT_TRUE(n == 3 || n == 7) << n;
}

// A window draws a snapshot: the check thread can write the list while the
// canvas is drawn on, the square and the ports both show the state at the
// start, and the change shows at the next drawing, not half-way.
TEST(RenderThreadTest, DrawsASnapshotWithoutHoldingTheList) {
  WatchList list;
  list.add(portItem("G", "svc", "80", "T"));
  std::thread writer;
  std::atomic<bool> written{false};
  bool writtenWhileDrawing = false;

  RecordingCanvas canvas;
  canvas.onText = [&](const DrawOp&) {
    if (writer.joinable()) return;
    writer = std::thread([&] {
      list.setStatus(0, "F");
      written = true;
    });
    writtenWhileDrawing = waitUntil([&] { return written.load(); }, std::chrono::seconds(5));
  };
  const BoardResult first = renderBoard(list.snapshot(), dashboard(2000), canvas);
  writer.join();

  EXPECT_TRUE(writtenWhileDrawing) << "the list stayed locked while drawing";
  ASSERT_EQ(canvas.textsOf("80 ").size(), 1u);
  EXPECT_EQ(canvas.textsOf("80 ")[0].colour, BoardColor::kLime);
  EXPECT_EQ(canvas.ofKind(DrawOp::Kind::Fill)[0].colour, BoardColor::kLime);
  EXPECT_FALSE(first.anyDown);

  RecordingCanvas next;
  EXPECT_TRUE(renderBoard(list.snapshot(), dashboard(2000), next).anyDown);
  EXPECT_EQ(next.textsOf("80 ")[0].colour, BoardColor::kRed);
}

}  // namespace
