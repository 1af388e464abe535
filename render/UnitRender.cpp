#include "render/UnitRender.h"

#include <vector>

#include "core/UnitLibUtils.h"
#include "core/UnitLoadConfig.h"

std::atomic<int> BoardTop{0};
std::atomic<bool> AnyDown{false};
std::atomic<bool> AppClosing{false};
std::atomic<bool> DisplayErrorsOnly{false};

namespace {

// Up means: nothing but "T" in the status text (an empty text is up too).
bool IsItemUp(const TServiceData& s) {
  return s.Status.find_first_not_of('T') == std::string::npos;
}

// Where the status square of a row stands, for text height h, board x and row top y.
TRect StatusSquare(int h, int x, int y) {
  const int half = h / 2;
  const int quarter = half / 2;
  const int r = (18 * h + 5) / 10;  // h * 1.8, rounded; never exactly .5 for whole h
  return {x - r + half, y + quarter, x - r + 2 * half, y + quarter + half};
}

// Returns false when the window began closing and the drawing must stop.
bool LayoutPass(TBoardLayout layout, const TBoardWindow& window, TBoardCanvas& canvas,
                std::vector<TServiceData>& items) {
  const int h = canvas.TextHeight("W");
  int x = 0;
  switch (layout) {
    case blSideBar:
      x = 2 * h;
      break;
    case blDockPanel:
      x = window.Left >= 100 ? h : 0;
      break;
    case blDashboard:
      x = 100;
      break;
  }
  const int top = BoardTop.load();
  int y = top;
  std::string group;
  const bool headers = !(layout == blSideBar && OptionAutoHide.load());
  const bool squares = layout != blDockPanel;
  const bool errorsOnly = DisplayErrorsOnly.load();

  for (auto& item : items) {
    if (item.ServiceType == tstImportStatusDef) continue;

    if (layout == blDashboard && y > window.Height - 100) {
      x += 20 * canvas.TextWidth("W");
      y = top;
    }

    // A header wherever the group changes; an empty name never matches, so
    // every item of an empty group gets one.
    if (group.empty() || group != item.Group) {
      if (!group.empty()) y += h;
      group = item.Group;
      if (headers) {
        canvas.SetFontColor(clWhite);
        canvas.TextOut(x, y, group);
      }
      y += h;
      if (headers) {
        canvas.SetPenColor(clWhite);
        canvas.SetPenWidth(1);
        canvas.MoveTo(x, y + 2);
        canvas.LineTo(layout == blDashboard ? x + 10 * h : window.Width - 10, y + 2);
      }
      y += 4;
    }

    if (squares) {
      TColor colour = clLime;
      if (!IsItemUp(item)) {
        AnyDown = true;
        colour = clRed;
      } else if (errorsOnly) {
        continue;
      }
      canvas.SetBrushColor(colour);
      canvas.FillRect(StatusSquare(h, x, y));
    }

    const std::string title = item.Title + " ";
    canvas.SetFontColor(clWhite);
    canvas.TextOut(x, y, title);
    item.DisplayPortPosition = {x + canvas.TextWidth(title), y};
    y += h;
    if (AppClosing) return false;
  }
  return true;
}

bool DetailPass(TBoardCanvas& canvas, const std::vector<TServiceData>& items) {
  const bool errorsOnly = DisplayErrorsOnly.load();
  for (const auto& item : items) {
    if (item.ServiceType == tstImportStatusDef) continue;
    int x = item.DisplayPortPosition.cx;
    const int y = item.DisplayPortPosition.cy;
    if (errorsOnly && IsItemUp(item)) continue;

    if (item.ServiceType == tstHttpAlive || item.ServiceType == tstImportStatusItem) {
      canvas.SetFontColor(item.Status == "T" ? clLime : clRed);
      canvas.TextOut(x, y + 2, item.Msg.empty() ? std::string("alive") : item.Msg);
    } else if (item.ServiceType == tstPortScanner) {
      const int n = FieldCount(item.Port, ",");
      for (int i = 1; i <= n; ++i) {
        const std::string field = ExtractField(i, item.Port, ",");
        if (field.empty()) continue;
        const bool up =
            static_cast<std::size_t>(i) <= item.Status.size() && item.Status[i - 1] == 'T';
        if (!up) AnyDown = true;
        canvas.SetFontColor(up ? clLime : clRed);
        const std::string text = field + " ";
        canvas.TextOut(x, y + 2, text);
        x += canvas.TextWidth(text);
        if (AppClosing) return false;
      }
    }
    if (AppClosing) return false;
  }
  return true;
}

}  // namespace

void RenderBoard(TBoardLayout Layout, const TBoardWindow& Window, TBoardCanvas& Canvas) {
  AnyDown = false;
  if (!ServiceList) return;
  // Drawn from a copy, so the check thread is never kept waiting on a paint and
  // both passes see the same items.
  std::vector<TServiceData> items = ServiceList->Snapshot();

  if (!LayoutPass(Layout, Window, Canvas, items)) return;
  Canvas.SetFontSize(Canvas.FontSize() - 2);
  if (!DetailPass(Canvas, items)) return;
  Canvas.SetFontSize(Canvas.FontSize() + 2);
}
