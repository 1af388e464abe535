// The dashboard board of 1,000 items drawn into a 1920x1080 image: RenderBoard
// alone (copy of the list included), and with the frame as a paint does it.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/UnitLibCheckThread.h"
#include "render/BoardFrame.h"
#include "render/QtCanvas.h"
#include "render/UnitRender.h"

namespace {

void FillList(int count) {
  ServiceList = std::make_unique<TServiceList>();
  for (int i = 0; i < count; ++i) {
    const std::string group = "Group number " + std::to_string(i / 12);
    if (i % 3 == 0) {
      auto s =
          MakeHttpAliveItem(group, "Web service " + std::to_string(i), "http://host.example/alive");
      ServiceList->SetStatus(*s, i % 7 == 0 ? "F" : "T");
      ServiceList->SetMsg(*s, i % 2 ? "ready, 3 jobs waiting" : "");
      ServiceList->Add(std::move(s));
    } else {
      auto s = MakePortScannerItem(group, "Host " + std::to_string(i), "host.example", "22,80,443");
      if (i % 11 == 0) ServiceList->SetStatusChar(*s, 1, 'F');
      ServiceList->Add(std::move(s));
    }
  }
}

// state.range(1): 1 paints the frame (background and state bar) first, as a
// window does; 0 measures RenderBoard alone.
void BM_RenderBoardDashboard(benchmark::State& state) {
  FillList(static_cast<int>(state.range(0)));
  const bool frame = state.range(1) != 0;
  BoardTop = 140;
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = BoardFont(blDashboard);
  const TBoardWindow window{0, image.width(), image.height()};
  for (auto _ : state) {
    QPainter painter(&image);
    if (frame) PaintBoardFrame(painter, blDashboard, image.size(), AnyDown);
    painter.setFont(font);
    TQtCanvas canvas(painter);
    RenderBoard(blDashboard, window, canvas);
  }
  state.counters["items"] = static_cast<double>(ServiceList->Count());
  ServiceList.reset();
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
