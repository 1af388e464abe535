// The dashboard board of 1,000 items drawn into a 1920x1080 image from a
// published snapshot, as a window paints it, side by side in one process:
//  - renderBoard alone, and with the frame as a paint does it;
//  - the same with texts drawn as before, shaped on every paint
//    (BM_RenderBoardUnshapedBaseline);
//  - the floor: the frame, then the same squares, lines and texts, the texts
//    as QStaticText prepared beforehand (BM_PreShapedFloor);
//  - a paint where one row changed: clipped to that row, as a window's
//    paint event of that row's region (BM_PaintOneChangedRow);
//  - whole paints as a window makes them, with what it keeps from paint to
//    paint: the same board again (BM_FullRepaintSameBoard), and a new board
//    of which one row changed since the paint before, drawn afresh
//    (BM_FullPaintOneRowChanged);
//  - the layout's work in a first paint without the drawing
//    (BM_LayoutWithoutDrawing).
#include <benchmark/benchmark.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStaticText>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "model/BoardSnapshot.h"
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

BoardOptions dashboardOptions(const QImage& image) {
  BoardOptions options;
  options.layout = BoardLayout::Dashboard;
  options.width = image.width();
  options.height = image.height();
  options.boardTop = boardTopOf(BoardLayout::Dashboard);
  return options;
}

// The canvas as it drew texts before: QPainter::drawText, which shapes the
// text again on every call.
class UnshapedCanvas : public QtCanvas {
 public:
  explicit UnshapedCanvas(QPainter& painter) : QtCanvas(painter), m_painter(painter) {}
  void drawText(int x, int y, const std::string& text) override {
    if (m_pixelSize != m_painter.font().pixelSize()) {  // the font's metrics, kept as before
      m_pixelSize = m_painter.font().pixelSize();
      m_metrics = QFontMetrics(m_painter.font(), m_painter.device());
    }
    const QFontMetrics& metrics = m_metrics;
    if (x > m_painter.device()->width() || y > m_painter.device()->height() ||
        y + metrics.height() <= 0)
      return;
    if (m_pen != fontColor()) {
      m_pen = fontColor();
      m_painter.setPen(QColor(QRgb(m_pen)));
    }
    m_painter.drawText(x, y + metrics.ascent(), QString::fromUtf8(text.data(), text.size()));
  }

 private:
  QPainter& m_painter;
  Rgb m_pen = 0xFFFFFFFF;
  int m_pixelSize = -2;
  QFontMetrics m_metrics{QFont()};
};

// What a paint puts on the image, recorded once for the floor.
struct FilledRect {
  QRect rect;
  Rgb colour;
};
struct PlacedText {
  QPointF topLeft;
  QFont font;
  Rgb colour;
  QStaticText text;
};
using DrawOp = std::variant<FilledRect, PlacedText>;

class RecordingCanvas : public QtCanvas {
 public:
  RecordingCanvas(QPainter& painter, std::vector<DrawOp>& ops)
      : QtCanvas(painter), m_painter(painter), m_ops(ops) {}
  void drawText(int x, int y, const std::string& text) override {
    if (x > m_painter.device()->width() || y > m_painter.device()->height()) return;
    QStaticText st(QString::fromUtf8(text.data(), text.size()));
    st.setTextFormat(Qt::PlainText);
    st.prepare(QTransform(), m_painter.font());
    // QStaticText's top is its line's top; the board puts the baseline at y + ascent.
    m_ops.push_back(PlacedText{QPointF(x, y), m_painter.font(), fontColor(), st});
    QtCanvas::drawText(x, y, text);
  }
  void fillRect(const BoardRect& r) override {
    m_ops.push_back(FilledRect{QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), m_brush});
    QtCanvas::fillRect(r);
  }
  void setBrushColor(Rgb c) override {
    m_brush = c;
    QtCanvas::setBrushColor(c);
  }
  void setPenColor(Rgb c) override {
    m_pen = c;
    QtCanvas::setPenColor(c);
  }
  void moveTo(int x, int y) override {
    m_at = {x, y};
    QtCanvas::moveTo(x, y);
  }
  void lineTo(int x, int y) override {  // the board's lines are level, one pixel wide
    m_ops.push_back(FilledRect{QRect(m_at, QPoint(x - 1, y)), m_pen});
    QtCanvas::lineTo(x, y);
  }

 private:
  QPainter& m_painter;
  std::vector<DrawOp>& m_ops;
  Rgb m_brush = 0, m_pen = 0;
  QPoint m_at;
};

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

// The full paint (frame included) with texts drawn as before.
void BM_RenderBoardUnshapedBaseline(benchmark::State& state) {
  const BoardSnapshotPtr board = makeBoardSnapshot(makeItems(static_cast<int>(state.range(0))), 1);
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = boardFont(BoardLayout::Dashboard);
  const BoardOptions options = dashboardOptions(image);
  for (auto _ : state) {
    QPainter painter(&image);
    paintBoardFrame(painter, BoardLayout::Dashboard, image.size(), boardState(*board));
    painter.setFont(font);
    UnshapedCanvas canvas(painter);
    renderBoard(board->items, options, canvas);
  }
}
BENCHMARK(BM_RenderBoardUnshapedBaseline)
    ->ArgName("items")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The floor: the frame, then what a full paint draws, with nothing left to
// work out: squares and lines as rectangles, texts shaped beforehand.
void BM_PreShapedFloor(benchmark::State& state) {
  const BoardSnapshotPtr board = makeBoardSnapshot(makeItems(static_cast<int>(state.range(0))), 1);
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = boardFont(BoardLayout::Dashboard);
  std::vector<DrawOp> ops;
  {
    QPainter painter(&image);
    painter.setFont(font);
    RecordingCanvas canvas(painter, ops);
    renderBoard(board->items, dashboardOptions(image), canvas);
  }
  for (auto _ : state) {
    QPainter painter(&image);
    paintBoardFrame(painter, BoardLayout::Dashboard, image.size(), boardState(*board));
    Rgb pen = 0xFFFFFFFF;
    int pixelSize = -2;
    for (const DrawOp& op : ops) {
      if (const auto* r = std::get_if<FilledRect>(&op)) {
        painter.fillRect(r->rect, QColor(QRgb(r->colour)));
        continue;
      }
      const auto& t = std::get<PlacedText>(op);
      if (pixelSize != t.font.pixelSize()) {
        pixelSize = t.font.pixelSize();
        painter.setFont(t.font);
      }
      if (pen != t.colour) painter.setPen(QColor(QRgb(pen = t.colour)));
      painter.drawStaticText(t.topLeft, t.text);
    }
  }
  state.counters["texts"] = static_cast<double>(std::count_if(
      ops.begin(), ops.end(), [](const DrawOp& op) { return op.index() == 1; }));
}
BENCHMARK(BM_PreShapedFloor)
    ->ArgName("items")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// One row's results changed: the window repaints that row's region only,
// the frame and board clipped to it, as its paint event does.
void BM_PaintOneChangedRow(benchmark::State& state) {
  std::vector<WatchItem> items = makeItems(static_cast<int>(state.range(0)));
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = boardFont(BoardLayout::Dashboard);
  BoardOptions options = dashboardOptions(image);
  BoardResult full;
  {
    QPainter painter(&image);
    painter.setFont(font);
    QtCanvas canvas(painter);
    full = renderBoard(items, options, canvas);
  }
  // A row in the middle of the board, padded as the window pads it.
  const BoardRow row = full.rows[full.rows.size() / 2];
  const QRect area = QRect(QPoint(row.rect.left, row.rect.top),
                           QPoint(row.rect.right - 1, row.rect.bottom - 1))
                         .adjusted(-5, -5, 5, 5);
  options.area = {area.left(), area.top(), area.right() + 1, area.bottom() + 1};
  items[row.item].status = items[row.item].status == "T" ? "F" : "T";
  const BoardSnapshotPtr board = makeBoardSnapshot(std::move(items), 1);
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setClipRect(area);
    paintBoardFrame(painter, BoardLayout::Dashboard, image.size(), boardState(*board));
    painter.setFont(font);
    QtCanvas canvas(painter);
    renderBoard(board->items, options, canvas);
  }
}
BENCHMARK(BM_PaintOneChangedRow)
    ->ArgName("items")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// A window's whole paint of the board it painted last (uncovered, or its
// focus frame or tooltip moved): frame and board, what it kept drawn again.
void BM_FullRepaintSameBoard(benchmark::State& state) {
  const BoardSnapshotPtr board = makeBoardSnapshot(makeItems(static_cast<int>(state.range(0))), 1);
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = boardFont(BoardLayout::Dashboard);
  const BoardOptions options = dashboardOptions(image);
  BoardPaintCache cache;
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setFont(font);
    paintBoard(painter, board, options, boardState(*board), cache);
  }
}
BENCHMARK(BM_FullRepaintSameBoard)
    ->ArgName("items")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// A window's whole paint of a new board of which one row changed since the
// paint before: two boards that differ in one row, painted by turns.
void BM_FullPaintOneRowChanged(benchmark::State& state) {
  std::vector<WatchItem> items = makeItems(static_cast<int>(state.range(0)));
  const BoardSnapshotPtr a = makeBoardSnapshot(items, 1);
  WatchItem& changed = items[items.size() / 2];
  changed.status = changed.status == "T" ? "F" : "T";
  changed.message = "refused";
  const BoardSnapshotPtr b = makeBoardSnapshot(std::move(items), 1);
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::black);
  const QFont font = boardFont(BoardLayout::Dashboard);
  const BoardOptions options = dashboardOptions(image);
  BoardPaintCache cache;
  bool second = false;
  for (auto _ : state) {
    const BoardSnapshotPtr& board = second ? b : a;
    second = !second;
    QPainter painter(&image);
    painter.setFont(font);
    paintBoard(painter, board, options, boardState(*board), cache);
  }
}
BENCHMARK(BM_FullPaintOneRowChanged)
    ->ArgName("items")
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The board's own work in a first paint, without the drawing: laid out for
// the 1920x1080 window as above, but painted on a 1x1 image, so that every
// text is looked up, measured and placed and none is drawn. What this costs
// is what a first paint pays above the floor.
void BM_LayoutWithoutDrawing(benchmark::State& state) {
  const BoardSnapshotPtr board = makeBoardSnapshot(makeItems(static_cast<int>(state.range(0))), 1);
  QImage window(1920, 1080, QImage::Format_RGB32);
  QImage image(1, 1, QImage::Format_RGB32);
  const QFont font = boardFont(BoardLayout::Dashboard);
  const BoardOptions options = dashboardOptions(window);
  for (auto _ : state) {
    QPainter painter(&image);
    painter.setFont(font);
    QtCanvas canvas(painter);
    renderBoard(board->items, options, canvas);
  }
}
BENCHMARK(BM_LayoutWithoutDrawing)
    ->ArgName("items")
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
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
