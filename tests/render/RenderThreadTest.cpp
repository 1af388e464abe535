// Drawing the snapshots a real check thread publishes while it rebuilds its
// list on reloads and rewrites results: every drawing sees one whole list,
// never a mix or a half-built one, and the thread publishes on while a
// drawing is in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/CheckThread.h"
#include "config/ConfigLoader.h"
#include "render/BoardRenderer.h"
#include "tests/render/RecordingCanvas.h"
#include "tests/support/TestSupport.h"

using namespace vxtest;

namespace {

BoardOptions dashboard(int height) {
  BoardOptions o;
  o.layout = BoardLayout::Dashboard;
  o.width = 1000;
  o.height = height;
  return o;
}

// A configuration of n items titled <tag>0, <tag>1, ... in group G<tag>,
// none of them probed over the network (no host), saved in one rename.
void writeGeneration(const TempDir& dir, char tag, int n) {
  std::string text = "[Options]\nCheckInterval=0\n[G";
  text += tag;
  text += "]\n";
  for (int i = 0; i < n; ++i)
    text += "Server" + std::to_string(i) + "=" + tag + std::to_string(i) + ";:80\n";
  dir.write("next.ini", text);
  std::filesystem::rename(dir.path() + "/next.ini", dir.path() + "/Vexilor.ini");
}

TEST(RenderThreadTest, DrawingsOfPublishedSnapshotsSeeWholeLists) {
  TempDir dir;
  writeGeneration(dir, 'a', 3);
  WatchList loaded;
  const Settings settings = loadConfig(loaded, dir.path() + "/Vexilor.ini");
  CheckThread t;
  t.start(loaded.take(), settings);
  // Reloads as fast as the thread takes them, alternating two lists.
  std::jthread reloader([&](std::stop_token stop) {
    for (int round = 0; !stop.stop_requested(); ++round) {
      writeGeneration(dir, round % 2 ? 'a' : 'b', round % 2 ? 3 : 7);
      t.requestReload();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // At least 300 drawings, and on until both lists were drawn (a loaded
  // machine may take a while to read the first reload).
  std::set<std::size_t> sizes;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 300 || (sizes.size() < 2 && std::chrono::steady_clock::now() < giveUp); ++i) {
    RecordingCanvas canvas;
    renderBoard(t.snapshot()->items, dashboard(100000), canvas);
    // One header, then per item its title and the reason it is down.
    const auto texts = canvas.ofKind(DrawOp::Kind::Text);
    ASSERT_FALSE(texts.empty());
    ASSERT_EQ(texts[0].text[0], 'G');
    const char tag = texts[0].text[1];
    std::size_t titles = 0;
    for (const auto& t : texts)
      if (t.colour == BoardColor::kWhite && t.text[0] != 'G') {
        EXPECT_EQ(t.text[0], tag) << t.text;
        ++titles;
      }
    EXPECT_EQ(texts.size(), 1 + 2 * titles);
    sizes.insert(titles);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reloader.request_stop();
  reloader.join();
  for (std::size_t n : sizes) EXPECT_TRUE(n == 3 || n == 7) << n;
  EXPECT_EQ(sizes.size(), 2u) << "the reloads never reached the drawings";
}

// A drawing keeps the snapshot it began with: the thread publishes a newer
// one meanwhile, the square and the port both show the state at the start,
// and the change shows at the next drawing.
TEST(RenderThreadTest, APublicationDuringADrawingShowsAtTheNext) {
  auto open = std::make_unique<TcpListener>();
  const std::string port = open->portText();
  Settings settings;
  settings.checkInterval = 10;
  CheckThread t;
  t.start({makeTcpItem("G", "svc", "127.0.0.1", port)}, settings);
  ASSERT_TRUE(waitUntil([&] { return t.snapshot()->items[0].status == "T"; }));

  const BoardSnapshotPtr drawn = t.snapshot();
  bool publishedWhileDrawing = false;
  RecordingCanvas canvas;
  canvas.onText = [&](const DrawOp&) {
    if (open) {
      open.reset();  // the port closes: the next pass finds it down
      publishedWhileDrawing =
          waitUntil([&] { return t.snapshot()->items[0].status == "F"; }, std::chrono::seconds(5));
    }
  };
  const BoardResult first = renderBoard(drawn->items, dashboard(2000), canvas);
  EXPECT_TRUE(publishedWhileDrawing) << "the thread waited for the drawing";
  ASSERT_EQ(canvas.textsOf(port + " ").size(), 1u);
  EXPECT_EQ(canvas.textsOf(port + " ")[0].colour, BoardColor::kLime);
  EXPECT_EQ(canvas.ofKind(DrawOp::Kind::Fill)[0].colour, BoardColor::kLime);
  EXPECT_FALSE(first.anyDown);

  RecordingCanvas next;
  EXPECT_TRUE(renderBoard(t.snapshot()->items, dashboard(2000), next).anyDown);
  EXPECT_EQ(next.textsOf(port + " ")[0].colour, BoardColor::kRedText);
}

}  // namespace
