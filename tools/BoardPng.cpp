/*
 * Turns the --layout and --size texts into a layout and a checked picture size, then draws the
 * board offscreen and saves it as a PNG. ParseBoardSize fills both sides only when both parse.
 * WriteBoardPng treats a zero width as "no size given" and falls back to default sizes.
 */
#include "tools/BoardPng.h"

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>

#include "core/UnitLoadConfig.h"
#include "render/BoardFrame.h"

std::optional<TBoardLayout> ParseBoardLayout(const std::string& text) {
  if (text == "dashboard") return blDashboard;
  if (text == "sidebar") return blSideBar;
  if (text == "dock") return blDockPanel;
  return std::nullopt;
}

namespace {
bool ParseSide(const std::string& s, int& out) {
  // At most five digits keeps std::stoi well inside int range, so the range check below decides.
  // For example, "0" and "8193" are rejected.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoi(s);
  return out >= 1 && out <= kMaxBoardPngSide;
}
}  // namespace

bool ParseBoardSize(const std::string& text, int& width, int& height) {
  // The text is split at the first 'x'. For "12x3x4" the height part "3x4" fails the digit test.
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  int w = 0, h = 0;
  if (!ParseSide(text.substr(0, x), w) || !ParseSide(text.substr(x + 1), h)) return false;
  width = w;
  height = h;
  return true;
}

std::string WriteBoardPng(const TBoardPngOptions& opt) {
  int width = opt.Width, height = opt.Height;
  // With no size given, the height is always 930. The range check can only fail for the
  // non-dashboard layouts, since 1340 is within range.
  if (width == 0) {
    width = opt.Layout == blDashboard ? 1340 : OptionWidth.load();
    height = 930;
    if (width < 1 || width > kMaxBoardPngSide)
      return "the configured Width " + std::to_string(width) +
             " cannot be the picture's width; give one with --size.";
  }
  // The tool never shows a window: draw on Qt's offscreen platform, with or
  // without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QGuiApplication takes argc by reference and keeps argv, so both live in static storage to stay
  // valid while app exists.
  static int argc = 1;
  static char name[] = "vexilor-check";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  const QImage image = RenderBoardImage(opt.Layout, QSize(width, height));
  if (!image.save(QString::fromStdString(opt.File), "PNG"))
    return "cannot write the picture to \"" + opt.File + "\".";
  return {};
}
