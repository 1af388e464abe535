/*
 * Paints the parts of the status board around its rows and decides how large the dashboard is
 * drawn. The background and state bar colours follow the board's overall state; a band near the
 * top warns when checks have stalled, and a dimmed foot note sits at the bottom. paintBoardWith is
 * the shared path: it paints the frame, calls a drawing callback (renderBoard with or without a
 * paint cache), then the notes. For a scale other than 1 it draws everything at the reduced size
 * under a painter scale and maps the returned row rectangles back to window pixels. It also
 * formats the texts for durations, acknowledgements and a row's tool tip.
 */
#include "render/BoardFrame.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>

#include "model/TextFields.h"
#include "render/QtCanvas.h"

QFont sansSerifFont(int pixelSize, QFont::Weight weight) {
  // The desktop's general font names its sans-serif family; the style hint
  // keeps a sans-serif where the font configuration maps the name elsewhere.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

QPalette darkPalette() {
  QPalette p;
  const QColor window(0x1F, 0x1F, 0x1F), base(0x2B, 0x2B, 0x2B), text(0xF0, 0xF0, 0xF0);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, QColor(0x4C, 0xA8, 0xFF));
  p.setColor(QPalette::Highlight, QColor(0x26, 0x7D, 0xD4));
  p.setColor(QPalette::HighlightedText, Qt::white);
  // Disabled text and button text get their own grey, so disabled controls look different from
  // enabled ones.
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  return p;
}

QFont boardFont(BoardLayout layout) {
  // The dashboard uses 19 px text, the side bar and the dock panel 11 px.
  return sansSerifFont(layout == BoardLayout::Dashboard ? 19 : 11);
}

// The top of the board's rows; the stalled band is drawn at this offset.
int boardTopOf(BoardLayout layout) { return layout == BoardLayout::Dashboard ? 140 : 32; }

int stateBarWidth(BoardLayout layout) {
  switch (layout) {
    case BoardLayout::Dashboard:
      return 25;
    case BoardLayout::SideBar:
      return 5;
    case BoardLayout::DockPanel:
      // The dock panel has no bar: it falls through to 0, as any value outside the enum would.
      break;
  }
  return 0;
}

BoardState boardState(bool firstPassDone, bool anyDown) {
  // Before the first pass the board shows Checking, even if an item is already down.
  if (!firstPassDone) return BoardState::Checking;
  return anyDown ? BoardState::Down : BoardState::Up;
}

BoardState boardState(const BoardSnapshot& snapshot, bool stalled) {
  // A stall takes precedence over every other state, Down included.
  if (stalled) return BoardState::Stalled;
  // A board that watches nothing (a first run's untouched sample) claims
  // nothing: it stays grey rather than lime.
  const ItemCounts& c = snapshot.counts;
  if (c.up + c.down + c.unknown + c.acknowledged == 0) return BoardState::Checking;
  return boardState(snapshot.passes > 0, c.down > 0);
}

Rgb stateBarColor(BoardState state) {
  switch (state) {
    case BoardState::Up:
      return BoardColor::kLime;
    case BoardState::Down:
      return BoardColor::kRed;
    case BoardState::Checking:
    // Checking and Stalled share the grey bar.
    case BoardState::Stalled:
      break;
  }
  return BoardColor::kGrey;
}

Rgb boardBackground(BoardLayout layout, BoardState state) {
  // Only a Down board in the dashboard or side bar gets the down background; the dock panel stays
  // black.
  return state == BoardState::Down && layout != BoardLayout::DockPanel ? BoardColor::kDownBackground
                                                                       : BoardColor::kBlack;
}

void paintBoardFrame(QPainter& painter, BoardLayout layout, QSize size, BoardState state) {
  // Background first, then the bar over its left edge at full height.
  painter.fillRect(QRect(QPoint(0, 0), size), QColor(QRgb(boardBackground(layout, state))));
  if (const int bar = stateBarWidth(layout); bar > 0)
    painter.fillRect(QRect(0, 0, bar, size.height()), QColor(QRgb(stateBarColor(state))));
}

QString stalledWarningText(const QTime& since) {
  return QStringLiteral("Checks stalled since ") + since.toString(QStringLiteral("HH:mm:ss"));
}

QString stalledWarningText(std::chrono::steady_clock::time_point since) {
  // Turns the steady-clock instant into wall-clock time by subtracting the elapsed time from now,
  // e.g. stalled 90 s ago at 12:00:00 gives 11:58:30.
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  return stalledWarningText(QDateTime::currentDateTime().addMSecs(-ago.count()).time());
}

void paintStalledWarning(QPainter& painter, BoardLayout layout, int width, const QString& text) {
  // save and restore leave the caller's font and pen as they were.
  painter.save();
  const QFont font = boardFont(layout);
  painter.setFont(font);
  const int left = stateBarWidth(layout);
  // One text line plus 6 px, starting right of the state bar at the board's top.
  const int height = QFontMetrics(font).height() + 6;
  const QRect band(left, boardTopOf(layout), width - left, height);
  painter.fillRect(band, QColor(0x40, 0x40, 0x40));
  painter.setPen(Qt::white);
  painter.drawText(band.adjusted(6, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
  painter.restore();
}

QString unusedLinesNote(std::size_t unusedLines) {
  if (unusedLines == 0) return {};
  // E.g. 1 gives "1 line not understood" and 3 gives "3 lines not understood", followed by the
  // lint command.
  return QStringLiteral("%1 %2 not understood: vexilor-check --lint")
      .arg(unusedLines)
      .arg(unusedLines == 1 ? QStringLiteral("line") : QStringLiteral("lines"));
}

void paintFootNote(QPainter& painter, BoardLayout layout, QSize size, const QString& text) {
  painter.save();
  QFont font = boardFont(layout);
  // Three quarters of the board font, at least 9 px: 19 gives 14 on the dashboard, and 11 gives 8,
  // raised to 9, elsewhere.
  font.setPixelSize(std::max(font.pixelSize() * 3 / 4, 9));
  painter.setFont(font);
  const int left = stateBarWidth(layout) + 6;
  // The width is kept at 1 or more, so a very narrow window still gives a valid rectangle.
  const QRect room(left, 0, std::max(size.width() - left - 4, 1), size.height());
  const int flags = Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap;
  // Measures the wrapped text, so the band is exactly as tall as its lines and sits 4 px above the
  // bottom edge.
  const QRect used = painter.boundingRect(room, flags, text);
  const QRect band(left, size.height() - used.height() - 4, room.width(), used.height());
  // Over the board's last rows when it is full: dimmed behind, still readable.
  painter.fillRect(band.adjusted(-6, -2, 4, 4), QColor(0, 0, 0, 170));
  painter.setPen(QColor(0x9a, 0x9a, 0x9a));
  painter.drawText(band, flags, text);
  painter.restore();
}

namespace {
// Measures like the board's canvas and draws nothing.
class MeasuringCanvas : public QtCanvas {
 public:
  using QtCanvas::QtCanvas;
  void drawText(int, int, const std::string&) override {}
  // Only the position moves, so the canvas keeps track of where drawing would be while nothing is
  // drawn.
  void lineTo(int x, int y) override { moveTo(x, y); }
  void fillRect(const BoardRect&) override {}
};

// Whether the board's further columns end within the width at that scale.
bool columnsFit(const std::vector<WatchItem>& items, const BoardOptions& options,
                const QFont& font, double scale) {
  // The 1 x 1 image only gives the painter a device on which fonts can be measured.
  QImage scratch(1, 1, QImage::Format_RGB32);
  QPainter painter(&scratch);
  painter.setFont(font);
  MeasuringCanvas canvas(painter);
  BoardOptions o = options;
  o.width = 1 << 24;  // unbounded: each row's room then ends where its column does
  // The height at that scale decides how many rows a column holds, and so how many columns there
  // are.
  o.height = static_cast<int>(options.height / scale);
  o.closing = nullptr;
  const int width = static_cast<int>(options.width / scale);
  // A first column wider than the window keeps its texts cut short; a further
  // column must fit whole.
  const std::vector<BoardRow> rows = renderBoard(items, o, canvas).rows;
  // The smallest left edge is the first column's; any row further right belongs to a further
  // column.
  int first = 1 << 30;
  for (const BoardRow& row : rows) first = std::min(first, row.rect.left);
  for (const BoardRow& row : rows)
    if (row.rect.left > first && row.rect.right > width) return false;
  return true;
}
}  // namespace

double boardScale(const std::vector<WatchItem>& items, const BoardOptions& options,
                  const QFont& font, double fixed) {
  // The side bar and its panel keep their size: they follow the desktop's scale alone.
  if (options.layout != BoardLayout::Dashboard) return 1;
  // Without a known size no fit can be measured: a fixed scale is used as given, otherwise 1.
  if (options.width <= 0 || options.height <= 0) return fixed > 0 ? fixed : 1;
  // A fixed enlargement leaves the board at least 640 x 400 to lay out in:
  // its top and foot margins alone take 240.
  if (fixed > 1)
    return std::min(fixed, std::max(1.0, std::min(options.width / 640.0, options.height / 400.0)));
  // A fixed scale above 1 was capped just above, e.g. 2 in a 1000 x 700 window gives min(1000/640,
  // 700/400) = 1.5625. A fixed scale of 1 or less is used as given.
  if (fixed > 0) return fixed;
  // The window's share of 1280 x 800 is rounded down to a quarter step, e.g. 2600 x 1700 gives
  // min(2.03, 2.125), which becomes 2.0. It is then lowered by 0.25 at a time until the further
  // columns fit, but not below kMinBoardScale.
  const double share = std::min(options.width / 1280.0, options.height / 800.0);
  double scale = std::clamp(std::floor(share * 4) / 4, 1.0, kMaxBoardScale);
  while (scale > kMinBoardScale && !columnsFit(items, options, font, scale)) scale -= 0.25;
  return scale;
}

namespace {

// Draws the board on a canvas over the painter: renderBoard(items, ...) or
// its kept form.
using DrawBoard = std::function<BoardResult(QPainter&, const BoardOptions&)>;

BoardResult paintBoardWith(QPainter& painter, const BoardOptions& options, BoardState state,
                           const QString& stalledText, const QString& footNote, double scale,
                           const DrawBoard& draw) {
  // At scale 1 (or a scale that is not positive) everything is drawn directly. The order is frame,
  // rows, foot note, then the stalled band on top.
  if (scale == 1 || scale <= 0) {
    paintBoardFrame(painter, options.layout, QSize(options.width, options.height), state);
    BoardResult result = draw(painter, options);
    if (!footNote.isEmpty())
      paintFootNote(painter, options.layout, QSize(options.width, options.height), footNote);
    if (!stalledText.isEmpty())
      paintStalledWarning(painter, options.layout, options.width, stalledText);
    return result;
  }
  // The same drawing at the window's size divided by the scale, enlarged.
  painter.save();
  // From here coordinates are in reduced units, and the board is laid out at o's size and
  // enlarged.
  painter.scale(scale, scale);
  BoardOptions o = options;
  // Truncated, e.g. a width of 1000 at 1.5 gives 666, which covers only 999 px; the frame below
  // paints one unit more.
  o.width = static_cast<int>(options.width / scale);
  o.height = static_cast<int>(options.height / scale);
  o.windowLeft = static_cast<int>(options.windowLeft / scale);
  // Only a non-empty area is converted. One unit is added on each side, e.g. left 100 at 1.5 gives
  // floor(66.7) - 1 = 65, and right 301 gives ceil(200.7) + 1 = 202.
  if (const BoardRect& a = options.area; a.right > a.left && a.bottom > a.top) {
    // The area at the smaller size, widened by the pixels that rounding may share.
    const auto down = [scale](int v) { return static_cast<int>(std::floor(v / scale)) - 1; };
    const auto up = [scale](int v) { return static_cast<int>(std::ceil(v / scale)) + 1; };
    o.area = {down(a.left), down(a.top), up(a.right), up(a.bottom)};
  }
  // The frame covers the whole window, also the part of a pixel past o's size.
  paintBoardFrame(painter, o.layout, QSize(o.width + 1, o.height + 1), state);
  BoardResult result = draw(painter, o);
  if (!footNote.isEmpty()) paintFootNote(painter, o.layout, QSize(o.width, o.height), footNote);
  if (!stalledText.isEmpty()) paintStalledWarning(painter, o.layout, o.width, stalledText);
  painter.restore();
  for (BoardRow& row : result.rows) {
    BoardRect& r = row.rect;
    // Rounded alike, so that rows that meet still meet and never overlap.
    const auto at = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    // Row rectangles go back to window pixels, e.g. 66 at 1.5 gives 99, clipped to the window's
    // size.
    r = {at(r.left), at(r.top), std::min(at(r.right), options.width),
         std::min(at(r.bottom), options.height)};
  }
  return result;
}

}  // namespace

BoardResult paintBoard(QPainter& painter, const std::vector<WatchItem>& items,
                       const BoardOptions& options, BoardState state, const QString& stalledText,
                       const QString& footNote, double scale) {
  return paintBoardWith(painter, options, state, stalledText, footNote, scale,
                        [&](QPainter& p, const BoardOptions& o) {
                          // A fresh canvas with nothing recorded, for each paint.
                          QtCanvas canvas(p);
                          return renderBoard(items, o, canvas);
                        });
}

BoardResult paintBoard(QPainter& painter, const BoardSnapshotPtr& board,
                       const BoardOptions& options, BoardState state, BoardPaintCache& cache,
                       const QString& stalledText, const QString& footNote, double scale) {
  // The items, kept alive with their snapshot for as long as the cache holds them.
  const std::shared_ptr<const std::vector<WatchItem>> items(board, &board->items);
  // The aliasing shared_ptr shares ownership of the snapshot while pointing at its items.
  return paintBoardWith(painter, options, state, stalledText, footNote, scale,
                        [&](QPainter& p, const BoardOptions& o) {
                          // The canvas records into cache.record, and renderBoard gets
                          // cache.memory as well.
                          QtCanvas canvas(p, &cache.record);
                          return renderBoard(items, o, canvas, cache.memory);
                        });
}

void traceFirstPaint() {
  if (!qEnvironmentVariableIsSet("VEXILOR_TRACE_STARTUP")) return;
  // The realtime clock, so the number can be set against wall-clock times taken outside the
  // process.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "first-paint-ns %lld\n", ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

QImage renderBoardImage(const std::vector<WatchItem>& items, BoardLayout layout, QSize size,
                        bool autoHide, bool firstPassDone, BoardState* state, double scale,
                        bool marks) {
  QImage image(size, QImage::Format_RGB32);
  // Options are filled like a window's. The stalled text and foot note stay empty, and the frame
  // covers the whole image, so it needs no clearing first.
  BoardOptions options;
  options.layout = layout;
  options.width = size.width();
  options.height = size.height();
  options.boardTop = boardTopOf(layout);
  options.autoHide = autoHide;
  options.marks = marks;
  // Like a window: the state is found from the items before the one paint.
  const BoardState shown = boardState(firstPassDone, countItems(items).down > 0);
  const QFont font = boardFont(layout);
  const double drawnScale = boardScale(items, options, font, scale);
  QPainter painter(&image);
  painter.setFont(font);
  paintBoard(painter, items, options, shown, {}, {}, drawnScale);
  if (state) *state = shown;
  return image;
}

QString durationText(qint64 ms) {
  // A negative span counts as 0 and every unit is rounded down, e.g. 3 725 000 ms gives "1 h 2
  // min" and 90 000 000 ms gives "1 d 1 h".
  const qint64 s = std::max<qint64>(ms, 0) / 1000;
  if (s < 60) return QStringLiteral("%1 s").arg(s);
  const qint64 m = s / 60;
  if (m < 60) return QStringLiteral("%1 min").arg(m);
  const qint64 h = m / 60;
  if (h < 24)
    return m % 60 ? QStringLiteral("%1 h %2 min").arg(h).arg(m % 60) : QStringLiteral("%1 h").arg(h);
  return h % 24 ? QStringLiteral("%1 d %2 h").arg(h / 24).arg(h % 24)
                : QStringLiteral("%1 d").arg(h / 24);
}

namespace {
// HH:mm today, else with the date.
QString clockText(qint64 ms, qint64 nowMs) {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
  // Dates are compared in local time, so a mark from yesterday evening shows its date.
  return t.date() == QDateTime::fromMSecsSinceEpoch(nowMs).date()
             ? t.toString(QStringLiteral("HH:mm"))
             : t.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}
}  // namespace

QString ackText(const AckMark& mark, const std::string& group, qint64 nowMs) {
  QString text;
  switch (mark.scope) {
    case AckScope::Item:
      text = QStringLiteral("Acknowledged");
      if (!mark.port.empty()) text += QStringLiteral(" (port %1)").arg(QString::fromStdString(mark.port));
      break;
    case AckScope::Group:
      text = QStringLiteral("Silenced (group %1)").arg(QString::fromStdString(group));
      break;
    case AckScope::Everything:
      text = QStringLiteral("Silenced (everything)");
      break;
  }
  text += QStringLiteral(" by %1 at %2").arg(QString::fromStdString(mark.by), clockText(mark.atMs, nowMs));
  // An untilMs of 0 or less means the mark lasts until the item is up, e.g. "Acknowledged (port
  // 443) by X at 14:05 until up".
  text += mark.untilMs > 0 ? QStringLiteral(" until ") + clockText(mark.untilMs, nowMs)
                           : QStringLiteral(" until up");
  if (!mark.note.empty()) text += QStringLiteral(": ") + QString::fromStdString(mark.note);
  return text;
}

namespace {
// One decimal below 10 ms, none above, e.g. 4.26 gives "4.3 ms" and 123.6 gives "124 ms".
QString msText(double ms) { return QString::number(ms, 'f', ms < 10 ? 1 : 0) + QStringLiteral(" ms"); }
}  // namespace

QString rowToolTipText(const WatchItem& item, qint64 nowMs) {
  QStringList lines;
  // A sensor source shows its redacted target as the title and gets no separate target line.
  const std::string title =
      item.kind == ItemKind::SensorSource ? redactUrl(item.target) : item.title;
  lines << QString::fromStdString(item.group + " / " + title);
  if (!item.target.empty() && item.kind != ItemKind::SensorSource) {
    std::string target = redactUrl(item.target);
    if (item.kind == ItemKind::TcpPorts) target += " ports " + item.ports;
    lines << QString::fromStdString(target);
  }
  if (!item.message.empty()) lines << QString::fromStdString(item.message);
  const ItemState state = itemState(item);
  // Any state other than Unknown and Down is written as Up; the since line is left out when
  // sinceMs is not set.
  if (state == ItemState::Unknown) {
    lines << QStringLiteral("Not checked yet");
  } else if (item.sinceMs > 0) {
    const QString when =
        QDateTime::fromMSecsSinceEpoch(item.sinceMs).toString(QStringLiteral("HH:mm:ss"));
    lines << QStringLiteral("%1 since %2, %3")
                 .arg(state == ItemState::Down ? QStringLiteral("Down") : QStringLiteral("Up"),
                      when, durationText(nowMs - item.sinceMs));
  }
  if (isItemAcknowledged(item)) lines << ackText(*item.ack, item.group, nowMs);
  const ProbeTiming& t = item.timing;
  // A negative time means it was not measured, so that line or step is left out.
  if (t.totalMs >= 0) {
    QString line = QStringLiteral("Last response ") + msText(t.totalMs);
    QStringList steps;
    if (t.connectMs >= 0) steps << QStringLiteral("connect ") + msText(t.connectMs);
    if (t.firstByteMs >= 0) steps << QStringLiteral("first byte ") + msText(t.firstByteMs);
    if (!steps.isEmpty()) line += QStringLiteral(" (") + steps.join(QStringLiteral(", ")) + ')';
    lines << line;
  }
  // Port details appear for several ports, or for a single port only when it is up.
  if (item.portResults.size() > 1 || (item.portResults.size() == 1 && item.portResults[0].up)) {
    QStringList ports;
    for (std::size_t p = 0; p < item.portResults.size(); ++p) {
      const PortResult& r = item.portResults[p];
      QString text = QString::fromStdString(r.port) + ' ' +
                     (r.up ? QStringLiteral("up") : QString::fromStdString(r.reason));
      if (r.acknowledged) text += QStringLiteral(" (acknowledged)");
      // A time is shown only for an up port with a non-negative entry at the same index in portMs.
      if (r.up && p < t.portMs.size() && t.portMs[p] >= 0) text += ' ' + msText(t.portMs[p]);
      ports << text;
    }
    lines << QStringLiteral("Ports: ") + ports.join(QStringLiteral(", "));
  }
  return lines.join('\n');
}
