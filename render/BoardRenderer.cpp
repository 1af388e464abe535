#include "render/BoardRenderer.h"

#include <algorithm>
#include <cmath>

#include "model/TextFields.h"

namespace {
constexpr char kEllipsis[] = "\xE2\x80\xA6";

// Whether byte i of text begins a character.
bool startsCharacter(const std::string& text, std::size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}
}  // namespace

std::string BoardCanvas::elidedText(const std::string& text, int maxWidth) {
  if (textWidth(text) <= maxWidth) return text;
  if (textWidth(kEllipsis) > maxWidth) return {};
  // The longest start of the text that fits with the ellipsis.
  std::size_t low = 0, high = text.size();
  while (low < high) {
    std::size_t mid = (low + high + 1) / 2;
    while (mid > low && !startsCharacter(text, mid)) --mid;
    if (mid == low) {
      // No character boundary between low and high but high itself.
      if (textWidth(text.substr(0, high) + kEllipsis) <= maxWidth) low = high;
      break;
    }
    if (textWidth(text.substr(0, mid) + kEllipsis) <= maxWidth)
      low = mid;
    else
      high = mid - 1;
  }
  while (low > 0 && !startsCharacter(text, low)) --low;
  return text.substr(0, low) + kEllipsis;
}

const BoardRow* rowAt(const std::vector<BoardRow>& rows, int x, int y) {
  for (const BoardRow& row : rows)
    if (x >= row.rect.left && x < row.rect.right && y >= row.rect.top && y < row.rect.bottom)
      return &row;
  return nullptr;
}

namespace {

using namespace BoardColor;

// Where the details of a drawn row begin, and where its room ends.
struct DetailPosition {
  int x = 0, y = 0;
  int right = 0;
  bool drawn = false;  // the row stands in a column the window can show
  bool inArea = false;  // and reaches into the area being drawn
};

// Whether r reaches into the area being drawn.
bool meetsArea(const BoardOptions& o, const BoardRect& r) {
  // Dashboard columns past the window's right edge are not seen.
  if (o.width > 0 && r.left >= o.width) return false;
  const BoardRect& a = o.area;
  if (a.right <= a.left || a.bottom <= a.top) return true;
  return r.left < a.right && a.left < r.right && r.top < a.bottom && a.top < r.bottom;
}

// Where the status square of a row stands, for text height h, board x and row
// top y; with marks it is three quarters of the row high, with the same right edge.
BoardRect statusSquare(int h, int x, int y, bool marks) {
  const int half = h / 2;
  const int quarter = half / 2;
  const int r = (18 * h + 5) / 10;  // h * 1.8, rounded; never exactly .5 for whole h
  if (marks) {
    const int side = std::max(3 * h / 4, 7);
    const int top = y + (h - side) / 2;
    return {x - r + 2 * half - side, top, x - r + 2 * half, top + side};
  }
  return {x - r + half, y + quarter, x - r + 2 * half, y + quarter + half};
}

// The marks as 7 x 7 cells, drawn scaled to whole pixels in the square.
constexpr const char* kTick[7] = {".......", "......#", ".....##", "#...##.",
                                  "##.##..", ".###...", "..#...."};
constexpr const char* kCross[7] = {"##...##", ".##.##.", "..###..", "...#...",
                                   "..###..", ".##.##.", "##...##"};
constexpr const char* kQuestion[7] = {"..###..", ".##.##.", "....##.", "...##..",
                                      "...#...", ".......", "...#..."};

void drawMark(BoardCanvas& canvas, const BoardRect& square, const char* const (&cells)[7]) {
  const int side = std::min(square.right - square.left, square.bottom - square.top);
  const int cell = std::max(side / 8, 1);
  const int left = square.left + (square.right - square.left - 7 * cell) / 2;
  const int top = square.top + (square.bottom - square.top - 7 * cell) / 2;
  canvas.setBrushColor(kMark);
  for (int row = 0; row < 7; ++row)
    for (int col = 0; col < 7; ++col)
      if (cells[row][col] == '#')
        canvas.fillRect({left + col * cell, top + row * cell, left + (col + 1) * cell,
                         top + (row + 1) * cell});
}

Rgb stateColor(ItemState state) {
  switch (state) {
    case ItemState::Up: return kLime;
    case ItemState::Down: return kRed;
    case ItemState::Unknown: break;
  }
  return kGrey;
}

// An acknowledged row's colour, or the state's.
Rgb rowColor(ItemState state, bool acknowledged) {
  return acknowledged ? kAmber : stateColor(state);
}

bool closing(const BoardOptions& o) { return o.closing != nullptr && o.closing->load(); }

// The flags a port item's ports raise, as the drawing of its details raises them.
void portFlags(const WatchItem& item, BoardResult& result) {
  std::size_t k = 0, probed = 0;
  forEachField(item.ports, ',', [&](std::string_view port) {
    const std::size_t entry = k++;
    if (port.empty()) return;
    const std::size_t resultIndex = probed++;
    const char c = entry < item.status.size() ? item.status[entry] : 'F';
    if (c == '?') result.anyUnknown = true;
    else if (c == 'T') return;
    else if (resultIndex < item.portResults.size() && item.portResults[resultIndex].acknowledged)
      result.anyAcknowledged = true;
    else result.anyDown = true;
  });
}

// Returns false when the window began closing and the drawing must stop.
bool layoutPass(const std::vector<WatchItem>& items, const BoardOptions& o, BoardCanvas& canvas,
                std::vector<DetailPosition>& positions, BoardResult& result) {
  const int h = canvas.textHeight("W");
  int x = 0;
  switch (o.layout) {
    case BoardLayout::SideBar:
      x = 2 * h;
      break;
    case BoardLayout::DockPanel:
      x = o.windowLeft >= 100 ? h : 0;
      break;
    case BoardLayout::Dashboard:
      x = 100;
      break;
  }
  int y = o.boardTop;
  const std::string* group = nullptr;  // of the row before
  const bool headers = !(o.layout == BoardLayout::SideBar && o.autoHide);
  const bool squares = o.layout != BoardLayout::DockPanel;
  const int columnWidth = 20 * canvas.textWidth("W");
  // A square's left edge and a row's room stand where they do for the whole
  // column: worked out again only when a new column begins.
  const int squareLeft = statusSquare(h, 0, 0, o.marks).left;
  int right = 0;
  bool seen = true;  // the column can show something in the window
  const auto beginColumn = [&] {
    // A row's room ends at the window's edge, or in the dashboard a quarter
    // of a row's height before the next column's squares.
    right = o.layout == BoardLayout::Dashboard
                ? std::min(x + columnWidth + squareLeft - h / 4, o.width)
                : o.width - 2;
    // Dashboard columns that begin past the window's right edge are not
    // seen: their rows are placed and counted, and nothing is drawn.
    seen = !(o.layout == BoardLayout::Dashboard && o.width > 0 &&
             x + (squares ? squareLeft : 0) - 2 >= o.width);
  };
  beginColumn();
  // At most one row per item: written in place, cut to size at the end.
  result.rows.resize(items.size());
  BoardRow* const rows = result.rows.data();
  std::size_t rowCount = 0;

  for (std::size_t i = 0; i < items.size(); ++i) {
    const WatchItem& item = items[i];
    if (!isItemShown(item)) continue;

    if (o.layout == BoardLayout::Dashboard && y > o.height - 100) {
      x += columnWidth;
      y = o.boardTop;
      beginColumn();
    }

    // A header wherever the group changes; an empty name never matches, so
    // every item of an empty group gets one.
    if (!group || group->empty() || *group != item.group) {
      if (group && !group->empty()) y += h;
      group = &item.group;
      // A group name is not cut: it may run on to the window's right edge.
      if (headers && seen && meetsArea(o, {x, y, o.width, y + h + 4})) {
        canvas.setFontColor(kWhite);
        canvas.drawText(x, y, item.group);
      }
      y += h;
      if (headers && seen) {
        canvas.setPenColor(kWhite);
        canvas.setPenWidth(1);
        canvas.moveTo(x, y + 2);
        canvas.lineTo(o.layout == BoardLayout::Dashboard ? x + 10 * h : o.width - 10, y + 2);
      }
      y += 4;
    }

    const ItemState state = itemState(item);
    const bool acknowledged = isItemAcknowledged(item);
    if (state == ItemState::Down) (acknowledged ? result.anyAcknowledged : result.anyDown) = true;
    if (state == ItemState::Unknown) result.anyUnknown = true;
    // The side bar's one column ends at the window's foot: a row that would
    // be cut there is left out rather than drawn in part.
    if (o.layout != BoardLayout::Dashboard && o.height > 0 && y + h > o.height) continue;
    if (squares && o.errorsOnly && state != ItemState::Down) continue;
    const int rowLeft = squares ? x + squareLeft : x;
    const BoardRect rowRect{rowLeft, y, std::max(right, rowLeft + 1), y + h};
    if (!seen) {
      // Nothing of it is drawn, so its details are not visited: its ports
      // count for the flags here.
      if (item.kind == ItemKind::TcpPorts) portFlags(item, result);
      rows[rowCount++] = {i, rowRect};
      y += h;
      continue;
    }
    // Ports are not cut at the room's end: such a row may reach the window's edge.
    if (!meetsArea(o, {rowRect.left - 2, y - 2,
                       item.kind == ItemKind::TcpPorts ? o.width : rowRect.right + 2,
                       y + h + h / 2})) {
      positions[i] = {x, y, right, true, false};
      rows[rowCount++] = {i, rowRect};
      y += h;
      continue;
    }
    if (squares) {
      const BoardRect square = statusSquare(h, x, y, o.marks);
      canvas.setBrushColor(rowColor(state, acknowledged));
      canvas.fillRect(square);
      // Hollow: the shape tells an acknowledged row apart without its colour.
      if (acknowledged && square.right - square.left >= 6 && square.bottom - square.top >= 6) {
        const int edge = o.marks ? std::max((square.right - square.left) / 5, 2) : 2;
        canvas.setBrushColor(kBlack);
        canvas.fillRect(
            {square.left + edge, square.top + edge, square.right - edge, square.bottom - edge});
      } else if (o.marks) {
        drawMark(canvas, square,
                 state == ItemState::Up ? kTick : state == ItemState::Down ? kCross : kQuestion);
      }
    }

    // A failed sensor source stands for its sensors under its URL (its
    // password hidden).
    const std::string title = canvas.elidedText(
        item.kind == ItemKind::SensorSource ? redactUrl(item.target) : item.title,
        std::max(right - x, 0));
    canvas.setFontColor(kWhite);
    const std::string shown = title + " ";
    canvas.drawText(x, y, shown);
    positions[i] = {x + canvas.textWidth(shown), y, right, true, true};
    rows[rowCount++] = {i, rowRect};
    y += h;
    if (closing(o)) {
      result.rows.resize(rowCount);
      return false;
    }
  }
  result.rows.resize(rowCount);
  return true;
}

bool detailPass(const std::vector<WatchItem>& items, const BoardOptions& o, BoardCanvas& canvas,
                const std::vector<DetailPosition>& positions, BoardResult& result) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WatchItem& item = items[i];
    // Drawn rows only: the layout left out what is not shown.
    if (!positions[i].drawn) continue;
    if (o.errorsOnly && !isItemDown(item)) continue;
    if (!positions[i].inArea) {
      // Not drawn this time, but its ports still count for the flags.
      if (item.kind == ItemKind::TcpPorts) portFlags(item, result);
      continue;
    }
    int x = positions[i].x;
    const int y = positions[i].y;

    const int right = positions[i].right;
    const bool acknowledged = isItemAcknowledged(item);
    const std::string prefix = acknowledged ? ackPrefix(*item.ack) : std::string();
    if (item.kind != ItemKind::TcpPorts) {
      canvas.setFontColor(reasonTextColor(itemState(item), acknowledged));
      canvas.drawText(
          x, y + 2,
          canvas.elidedText(prefix + (item.message.empty() ? std::string("alive") : item.message),
                            std::max(right - x, 0)));
    } else {
      std::size_t k = 0;
      std::size_t probed = 0;  // port results are one per entry that is not empty
      bool stopped = false;
      forEachField(item.ports, ',', [&](std::string_view port) {
        const std::size_t entry = k++;
        if (stopped || port.empty()) return;
        const std::size_t resultIndex = probed++;
        const char c = entry < item.status.size() ? item.status[entry] : 'F';
        const bool portAcknowledged = c != 'T' && c != '?' &&
                                      resultIndex < item.portResults.size() &&
                                      item.portResults[resultIndex].acknowledged;
        if (c == '?') result.anyUnknown = true;
        else if (portAcknowledged) result.anyAcknowledged = true;
        else if (c != 'T') result.anyDown = true;
        canvas.setFontColor(reasonTextColor(
            c == 'T' ? ItemState::Up : c == '?' ? ItemState::Unknown : ItemState::Down,
            portAcknowledged));
        const std::string text = std::string(port) + " ";
        canvas.drawText(x, y + 2, text);
        x += canvas.textWidth(text);
        if (closing(o)) stopped = true;
      });
      if (stopped) return false;
      // Why a target or port cannot be probed.
      if (!item.message.empty()) {
        canvas.setFontColor(reasonTextColor(ItemState::Down, acknowledged));
        canvas.drawText(x, y + 2, canvas.elidedText(prefix + item.message, std::max(right - x, 0)));
      }
    }
    if (closing(o)) return false;
  }
  return true;
}

}  // namespace

Rgb reasonTextColor(ItemState state, bool acknowledged) {
  if (acknowledged) return kAmber;
  switch (state) {
    case ItemState::Up: return kLime;
    case ItemState::Down: return kRedText;
    case ItemState::Unknown: break;
  }
  return kGreyText;
}

double contrastRatio(Rgb a, Rgb b) {
  auto luminance = [](Rgb c) {
    auto channel = [](unsigned v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((c >> 16) & 0xFF) + 0.7152 * channel((c >> 8) & 0xFF) +
           0.0722 * channel(c & 0xFF);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string ackPrefix(const AckMark& mark) {
  return mark.scope == AckScope::Item ? "ack: " : "silenced: ";
}

BoardResult renderBoard(const std::vector<WatchItem>& items, const BoardOptions& options,
                        BoardCanvas& canvas) {
  BoardResult result;
  // Both passes draw from the same items, so the details of a row always
  // stand where its title ended.
  std::vector<DetailPosition> positions(items.size());
  if (!layoutPass(items, options, canvas, positions, result)) {
    result.complete = false;
    return result;
  }
  canvas.setFontSize(canvas.fontSize() - 2);
  if (!detailPass(items, options, canvas, positions, result)) {
    result.complete = false;
    return result;
  }
  canvas.setFontSize(canvas.fontSize() + 2);
  return result;
}

namespace {
// Options that lay the board out alike (the area and the close flag aside).
bool sameLayout(const BoardOptions& a, const BoardOptions& b) {
  return a.layout == b.layout && a.windowLeft == b.windowLeft && a.width == b.width &&
         a.height == b.height && a.boardTop == b.boardTop && a.errorsOnly == b.errorsOnly &&
         a.autoHide == b.autoHide && a.marks == b.marks;
}
}  // namespace

BoardResult renderBoard(const std::shared_ptr<const std::vector<WatchItem>>& items,
                        const BoardOptions& options, BoardCanvas& canvas,
                        BoardPaintMemory& memory) {
  const BoardRect& a = options.area;
  if (a.right > a.left && a.bottom > a.top) return renderBoard(*items, options, canvas);
  // Items are published once and never changed: the same items, the same board.
  const bool again = memory.items == items && memory.fontSize == canvas.fontSize() &&
                     sameLayout(memory.options, options);
  if (!again) {
    // A board's first paint keeps nothing: many are painted once only, and
    // keeping costs a little. Its next paint is kept.
    memory.items = items;
    memory.options = options;
    memory.options.closing = nullptr;
    memory.fontSize = canvas.fontSize();
    memory.valid = false;
    return renderBoard(*items, options, canvas);
  }
  if (canvas.beginRecord() && memory.valid) {
    canvas.redraw();
    return memory.result;
  }
  BoardResult result = renderBoard(*items, options, canvas);
  memory.valid = result.complete;
  if (result.complete) memory.result = result;
  else canvas.dropRecord();
  return result;
}
