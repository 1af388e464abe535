// The dashboard board of 1,000 items drawn into a 1920x1080 image from a
// published snapshot, as a window paints it: renderBoard alone, and with the
// frame as a paint does it.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <string>

#include "core/BoardSnapshot.h"
#include "render/BoardFrame.h"
#include "render/BoardRenderer.h"
#include "render/QtCanvas.h"

namespace {

std::vector<WatchItem> makeItems(int count) {
  std::vector<WatchItem> list;
  for (int i = 0; i < count; ++i) {
    const std::string group = "Group number " + std::to_string(i / 12);
    if (i % 3 == 0) {
      WatchItem item =
          makeHttpAliveItem(group, "Web service " + std::to_string(i), "http://host.example/alive");
      item.status = i % 7 == 0 ? "F" : "T";
      item.message = i % 2 ? "ready, 3 jobs waiting" : "";
      list.push_back(std::move(item));
    } else {
      WatchItem item = makeTcpItem(group, "Host " + std::to_string(i), "host.example", "22,80,443");
      if (i % 11 == 0) item.status[1] = 'F';
      list.push_back(std::move(item));
    }
  }
  return list;
}

// state.range(1): 1 paints the frame (background and state bar) first, as a
// window does; 0 measures renderBoard alone.
void BM_RenderBoardDashboard(benchmark::State& state) {
  const BoardSnapshotPtr board = makeBoardSnapshot(makeItems(static_cast<int>(state.range(0))), 1);
  const bool frame = state.range(1) != 0;
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = boardFont(BoardLayout::Dashboard);
  BoardOptions options;
  options.layout = BoardLayout::Dashboard;
  options.width = image.width();
  options.height = image.height();
  options.boardTop = boardTopOf(BoardLayout::Dashboard);
  for (auto _ : state) {
    QPainter painter(&image);
    if (frame) paintBoardFrame(painter, BoardLayout::Dashboard, image.size(), boardState(*board));
    painter.setFont(font);
    QtCanvas canvas(painter);
    renderBoard(board->items, options, canvas);
  }
  state.counters["items"] = static_cast<double>(board->items.size());
}
BENCHMARK(BM_RenderBoardDashboard)
    ->ArgNames({"items", "frame"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
